/*
 * posix_file_test.cpp: file objects, reading and atomic saves.
 *
 * Besides the main paths, every step of a save is made to fail once
 * (clear, write, flush, rename), and each time the old file must stay whole
 * and no temporary file may stay behind; only the save lock file stays
 * beside the target. Saves of one file take turns; temporaries of dead
 * saves are removed only while no save runs; a file kept aside is the
 * original. The last test kills a saving process at varied moments and
 * checks that the target always holds one complete version.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex.h"

// Nothing thrown crosses the C interface.
static_assert(noexcept(CreateFiles(nullptr)));
static_assert(noexcept(ReleaseFiles(nullptr)));
static_assert(noexcept(AbandonFiles(nullptr)));
static_assert(noexcept(RemoveStaleFiles(nullptr)));
static_assert(noexcept(KeepFileCopy(nullptr, nullptr, 0)));
#include "halvex_file.h"
#include "testing/file_bytes.h"
#include "testing/held_save_lock.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kVersion = 2011;

// Owns a file object for one test step; releases it if the step does not.
class File {
 public:
  File() { EXPECT_EQ(CreateFiles(&file_), 0); }
  ~File() {
    if (file_ != nullptr) ReleaseFiles(&file_);
  }
  sys_file *operator->() { return file_; }
  int32_t Release() { return ReleaseFiles(&file_); }

 private:
  sys_file *file_ = nullptr;
};

// Saves content through a file object; the answer of ReleaseFiles.
int32_t Save(const std::string &path, const std::string &content) {
  File file;
  if (file->open(path.c_str(), kVersion) != 0 || file->clear() != 0) return -1;
  if (file->write(content.data(), static_cast<int32_t>(content.size())) !=
      static_cast<int32_t>(content.size())) {
    return -1;
  }
  return file.Release();
}

// Reads up to `limit` bytes through a file object.
std::string Load(const std::string &path, int32_t limit = 1 << 20) {
  File file;
  EXPECT_EQ(file->open(path.c_str(), kVersion), 0) << path;
  std::string buffer(static_cast<size_t>(limit), '\0');
  const int32_t got = file->read(buffer.data(), limit);
  EXPECT_GE(got, 0);
  buffer.resize(static_cast<size_t>(std::max(got, 0)));
  EXPECT_EQ(file.Release(), 0);
  return buffer;
}

// Names in dir, so that a test can see that no temporary file stayed.
std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t PermissionsOf(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// What a directory holds after saves of var.dat: the file and its lock.
const std::vector<std::string> kSavedEntries = {"var.dat", "var.dat.lock"};

class PosixFileTest : public ::testing::Test {
 protected:
  void ExpectWriteFailureKeepsOldFile(bool flush_only);

  TempDir dir_;
};

TEST_F(PosixFileTest, SaveCreatesParentsAndReadsBack) {
  const std::string target = dir_ / "data/sub/var.dat";
  const std::string content("version\0with zero bytes", 23);
  ASSERT_EQ(Save(target, content), 0);
  EXPECT_EQ(ReadFileBytes(target), content);
  EXPECT_EQ(Load(target), content);
  EXPECT_EQ(Entries(dir_ / "data/sub"), kSavedEntries);
}

TEST_F(PosixFileTest, BackslashesAreSeparators) {
  std::string windows_style = dir_ / "data\\var.dat";
  ASSERT_EQ(Save(windows_style, "abc"), 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "data/var.dat"), "abc");
  std::replace(windows_style.begin(), windows_style.end(), '/', '\\');
  EXPECT_EQ(Load(windows_style), "abc");
}

TEST_F(PosixFileTest, SaveReplacesWholeFile) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, std::string(1000, 'o'));
  ASSERT_EQ(Save(target, "new"), 0);
  EXPECT_EQ(ReadFileBytes(target), "new");
  ASSERT_EQ(Save(target, ""), 0);
  EXPECT_EQ(ReadFileBytes(target), "");
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
}

TEST_F(PosixFileTest, ReadStopsAtEndOfFile) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, "0123456789");
  File file;
  ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
  char buffer[8];
  EXPECT_EQ(file->read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(file->read(buffer, 0), 0);
  EXPECT_EQ(file->read(buffer, 8), 6);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_EQ(file->read(buffer, 8), 0);
  EXPECT_EQ(file->read(buffer, -1), -1);
  EXPECT_EQ(file->read(nullptr, 1), -1);
  EXPECT_EQ(file.Release(), 0);
}

TEST_F(PosixFileTest, MissingFileReadsEmptyAndCreatesNothing) {
  const std::string target = dir_ / "data/sub/var.dat";
  EXPECT_EQ(Load(target), "");
  EXPECT_TRUE(Entries(dir_.path()).empty());
}

TEST_F(PosixFileTest, OpenRefusesPathsThatCannotBeAFile) {
  const std::string regular = dir_ / "regular";
  WriteFileBytes(regular, "x");
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> refused = {
      dir_.path(),        // a directory
      dir_ / "missing/",  // names a directory
      dir_ / "missing/..",
      regular + "/var.dat",  // under a regular file
      regular + "/a/b/var.dat",
      fifo,  // not a regular file
      "",
  };
  for (const auto &path : refused) {
    File file;
    EXPECT_NE(file->open(path.c_str(), kVersion), 0) << path;
    EXPECT_EQ(file.Release(), 0) << path;
  }
  File file;
  EXPECT_NE(file->open(nullptr, kVersion), 0);
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"fifo", "regular"}));
}

// How many of the paths a file object opened; none should.
int OpenedOf(const std::vector<std::string> &paths) {
  int opened = 0;
  for (const std::string &path : paths) {
    File file;
    if (file->open(path.c_str(), kVersion) == 0) ++opened;
  }
  return opened;
}

// Permissions do not bind the superuser, which is how CI runs: there the
// opens run in a forked child that has given its privileges up for those of
// nobody, and that owns the test's files as an ordinary user would.
TEST_F(PosixFileTest, OpenRefusesWhatThisProcessMayNotUse) {
  const std::string unreadable = dir_ / "unreadable";
  WriteFileBytes(unreadable, "x");
  ASSERT_EQ(chmod(unreadable.c_str(), 0200), 0);
  const std::string locked = dir_ / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  const std::vector<std::string> paths = {unreadable, locked + "/var.dat", locked + "/a/var.dat"};
  if (geteuid() != 0) {
    EXPECT_EQ(OpenedOf(paths), 0);
    return;
  }
  constexpr uid_t kNobody = 65534;
  constexpr int kCannotDrop = 100;
  for (const std::string &path : {dir_.path(), unreadable, locked})
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0) << path;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
      _exit(kCannotDrop);
    _exit(OpenedOf(paths));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "paths opened, or " << kCannotDrop << ": privileges kept";
}

TEST_F(PosixFileTest, OperationsOutOfOrderFail) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, "old");
  char buffer[4];
  {
    File file;
    EXPECT_EQ(file->read(buffer, 1), -1);
    EXPECT_EQ(file->clear(), -1);
    EXPECT_EQ(file->write("x", 1), -1);
    ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
    EXPECT_NE(file->open(target.c_str(), kVersion), 0);
    EXPECT_EQ(file->write("x", 1), -1);  // no clear yet
    ASSERT_EQ(file->clear(), 0);
    EXPECT_EQ(file->read(buffer, 1), -1);  // the save has begun
    EXPECT_EQ(file->clear(), -1);
    EXPECT_EQ(file->write("new", 3), 3);
    EXPECT_EQ(file.Release(), 0);
  }
  EXPECT_EQ(ReadFileBytes(target), "new");
}

TEST_F(PosixFileTest, CreateAndReleaseArguments) {
  EXPECT_NE(CreateFiles(nullptr), 0);
  sys_file *file = nullptr;
  ASSERT_EQ(CreateFiles(&file), 0);
  sys_file *kept = file;
  EXPECT_NE(CreateFiles(&file), 0);
  EXPECT_EQ(file, kept);
  EXPECT_EQ(ReleaseFiles(&file), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_NE(ReleaseFiles(&file), 0);
  EXPECT_NE(ReleaseFiles(nullptr), 0);
}

TEST_F(PosixFileTest, ReplacedFileKeepsPermissionsNewFileFollowsUmask) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, "old");
  ASSERT_EQ(chmod(target.c_str(), 0604), 0);
  ASSERT_EQ(Save(target, "new"), 0);
  EXPECT_EQ(PermissionsOf(target), 0604u);

  const mode_t previous = umask(027);
  const std::string fresh = dir_ / "fresh/var.dat";
  const int32_t saved = Save(fresh, "new");
  umask(previous);
  ASSERT_EQ(saved, 0);
  EXPECT_EQ(PermissionsOf(fresh), 0640u);
  EXPECT_EQ(PermissionsOf(dir_ / "fresh"), 0750u);
}

// A save interrupted before its release leaves the old file whole and its
// temporary file is removed.
TEST_F(PosixFileTest, AbandonedSaveLeavesOldFile) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, "old");
  {
    File file;
    ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
    ASSERT_EQ(file->clear(), 0);
    ASSERT_EQ(file->write("partial", 7), 7);
    EXPECT_EQ(ReadFileBytes(target), "old");
    EXPECT_EQ(Entries(dir_.path()).size(), 3u);  // the target, its lock and a temporary
    EXPECT_EQ(file->write(nullptr, 3), -1);      // a hole in the new file
    EXPECT_EQ(file->write("more", 4), -1);       // the failure sticks
    EXPECT_NE(file.Release(), 0);
  }
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
}

// Abandoning puts nothing in place, however whole the save was.
TEST_F(PosixFileTest, AbandonFilesRemovesAWholeUnfinishedSave) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, "old");
  sys_file *file = nullptr;
  ASSERT_EQ(CreateFiles(&file), 0);
  ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
  ASSERT_EQ(file->clear(), 0);
  ASSERT_EQ(file->write("new", 3), 3);
  EXPECT_EQ(AbandonFiles(&file), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_NE(AbandonFiles(&file), 0);
  EXPECT_NE(AbandonFiles(nullptr), 0);
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
  // The lock went with the save: the next one need not wait.
  EXPECT_EQ(Save(target, "next"), 0);
  EXPECT_EQ(ReadFileBytes(target), "next");
}

// The owning wrapper: dropping it mid-save puts nothing in place, Commit()
// does, and without an object every Commit() fails.
TEST_F(PosixFileTest, FileObjectCommitsOnlyWhenAskedTo) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, "old");
  {
    halvex::FileObject file;
    ASSERT_TRUE(file);
    ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
    ASSERT_EQ(file->clear(), 0);
    ASSERT_EQ(file->write("half", 4), 4);
  }
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
  halvex::FileObject file;
  ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
  ASSERT_EQ(file->clear(), 0);
  ASSERT_EQ(file->write("whole", 5), 5);
  EXPECT_EQ(file.Commit(), 0);
  EXPECT_EQ(ReadFileBytes(target), "whole");
  EXPECT_FALSE(file);
  EXPECT_NE(file.Commit(), 0);
  file.Abandon();
}

// Pieces of every size cross the transfer buffer's edges whole.
TEST_F(PosixFileTest, SmallAndLargePiecesTravelWhole) {
  const std::string target = dir_ / "var.dat";
  std::string content;
  for (size_t i = 0; content.size() < 3 * 1024 * 1024; ++i)
    content += std::to_string(i * 7919) + ",";
  const size_t sizes[] = {1, 328, 4096, 333333, 1 << 20};
  {
    File file;
    ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
    ASSERT_EQ(file->clear(), 0);
    for (size_t at = 0, n = 0; at < content.size(); ++n) {
      const size_t piece = std::min(sizes[n % std::size(sizes)], content.size() - at);
      ASSERT_EQ(file->write(content.data() + at, static_cast<int32_t>(piece)),
                static_cast<int32_t>(piece));
      at += piece;
    }
    ASSERT_EQ(file.Release(), 0);
  }
  ASSERT_EQ(ReadFileBytes(target), content);
  File file;
  ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
  std::string read;
  for (size_t n = 0;; ++n) {
    std::string piece(sizes[(n + 2) % std::size(sizes)], '\0');
    const int32_t got = file->read(piece.data(), static_cast<int32_t>(piece.size()));
    ASSERT_GE(got, 0);
    if (got == 0) break;
    read.append(piece, 0, static_cast<size_t>(got));
  }
  EXPECT_EQ(read, content);
}

TEST_F(PosixFileTest, ClearFailureFailsTheSave) {
  const std::string target = dir_ / "data/var.dat";
  File file;
  ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
  WriteFileBytes(dir_ / "data", "a file where the directory should go");
  EXPECT_NE(file->clear(), 0);
  EXPECT_EQ(file->write("x", 1), -1);
  EXPECT_NE(file.Release(), 0);
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"data"});
}

// A file-size limit makes the writing fail part-way: in a write too big for
// the buffer, or in the flush of the buffer at the release. It runs in a
// child process so that the limit binds nothing else.
TEST_F(PosixFileTest, WriteFailureKeepsOldFile) {
  for (const bool flush_only : {false, true}) {
    SCOPED_TRACE(flush_only ? "flush" : "write");
    ExpectWriteFailureKeepsOldFile(flush_only);
  }
}

void PosixFileTest::ExpectWriteFailureKeepsOldFile(bool flush_only) {
  constexpr rlim_t kSizeLimit = 4096;
  constexpr size_t kBigWrite = 4 * 1024 * 1024;
  const std::string target = dir_ / "var.dat";
  const std::string old_content(100, 'o');
  WriteFileBytes(target, old_content);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {kSizeLimit, kSizeLimit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
    sys_file *file = nullptr;
    if (CreateFiles(&file) != 0 || file->open(target.c_str(), kVersion) != 0) _exit(11);
    if (file->clear() != 0) _exit(12);
    if (flush_only) {
      // Taken into the buffer; the failure shows when it is flushed.
      const std::string small(2 * kSizeLimit, 'n');
      if (file->write(small.data(), static_cast<int32_t>(small.size())) !=
          static_cast<int32_t>(small.size())) {
        _exit(16);
      }
    } else {
      const std::string big(kBigWrite, 'n');
      if (file->write(big.data(), static_cast<int32_t>(big.size())) != -1) _exit(13);
      if (file->write("x", 1) != -1) _exit(14);
    }
    _exit(ReleaseFiles(&file) != 0 ? 0 : 15);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFileBytes(target), old_content);
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
}

// Something takes the target's place during the save (here a non-empty
// directory), so the rename fails.
TEST_F(PosixFileTest, RenameFailureRemovesTemporary) {
  const std::string target = dir_ / "var.dat";
  File file;
  ASSERT_EQ(file->open(target.c_str(), kVersion), 0);
  ASSERT_EQ(file->clear(), 0);
  ASSERT_EQ(file->write("new", 3), 3);
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  WriteFileBytes(target + "/inside", "kept");
  EXPECT_NE(file.Release(), 0);
  EXPECT_EQ(ReadFileBytes(target + "/inside"), "kept");
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
}

// Two savers of one file take turns: the second cannot start its new file
// before the first is in place, so the second's content is what stays.
TEST_F(PosixFileTest, SaversOfOneFileTakeTurns) {
  const std::string target = dir_ / "var.dat";
  File first;
  ASSERT_EQ(first->open(target.c_str(), kVersion), 0);
  ASSERT_EQ(first->clear(), 0);
  ASSERT_EQ(first->write("first-", 6), 6);
  std::thread second_saver([&] { EXPECT_EQ(Save(target, "second"), 0); });
  ASSERT_EQ(first->write("end", 3), 3);
  ASSERT_EQ(first.Release(), 0);
  second_saver.join();
  EXPECT_EQ(ReadFileBytes(target), "second");
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
}

// Temporaries of a file whose save lock is free are leftovers of dead
// saves; while the lock is held they may belong to a live one. Other names
// stay whatever happens.
TEST_F(PosixFileTest, StaleTemporariesGoOnlyWhileNoSaveRuns) {
  const std::string target = dir_ / "data/var.dat";
  WriteFileBytes(target, "old");
  const std::vector<std::string> stale = {"var.dat.tmp-Ab3dEf9h", "var.dat.tmp-00000000"};
  const std::vector<std::string> others = {"var.dat.tmp-short", "var.dat.tmp-Ab3dEf9h.x",
                                           "other.tmp-Ab3dEf9h",
                                           "var.dat.damaged-20260101T000000Z"};
  for (const std::string &name : stale) WriteFileBytes(dir_ / ("data/" + name), "partial");
  for (const std::string &name : others) WriteFileBytes(dir_ / ("data/" + name), "keep");
  {
    HeldSaveLock held(target);
    EXPECT_EQ(RemoveStaleFiles(target.c_str()), 0);
    EXPECT_EQ(Entries(dir_ / "data").size(), 1 + stale.size() + others.size() + 1);
  }
  std::string backslashed = target;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_EQ(RemoveStaleFiles(backslashed.c_str()), static_cast<int32_t>(stale.size()));
  std::vector<std::string> left = others;
  left.insert(left.end(), {"var.dat", "var.dat.lock"});
  std::sort(left.begin(), left.end());
  EXPECT_EQ(Entries(dir_ / "data"), left);
  EXPECT_EQ(ReadFileBytes(target), "old");
  EXPECT_EQ(RemoveStaleFiles(target.c_str()), 0);
}

TEST_F(PosixFileTest, NothingStaleCreatesNothing) {
  EXPECT_EQ(RemoveStaleFiles((dir_ / "var.dat").c_str()), 0);
  EXPECT_EQ(RemoveStaleFiles((dir_ / "missing/var.dat").c_str()), 0);
  EXPECT_TRUE(Entries(dir_.path()).empty());
  EXPECT_EQ(RemoveStaleFiles(""), -1);
  EXPECT_EQ(RemoveStaleFiles(nullptr), -1);
}

// A temporary left by a process killed mid-save goes at the next clean.
TEST_F(PosixFileTest, TemporaryOfAKilledSaveIsRemoved) {
  const std::string target = dir_ / "var.dat";
  WriteFileBytes(target, "old");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sys_file *file = nullptr;
    if (CreateFiles(&file) != 0 || file->open(target.c_str(), kVersion) != 0 ||
        file->clear() != 0 || file->write("partial", 7) != 7) {
      _exit(1);
    }
    const char done = 1;
    if (::write(ready[1], &done, 1) != 1) _exit(2);
    pause();
    _exit(3);
  }
  close(ready[1]);
  char done = 0;
  ASSERT_EQ(::read(ready[0], &done, 1), 1);
  close(ready[0]);
  EXPECT_EQ(RemoveStaleFiles(target.c_str()), 0) << "the save is alive";
  EXPECT_EQ(Entries(dir_.path()).size(), 3u);
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(RemoveStaleFiles(target.c_str()), 1);
  EXPECT_EQ(Entries(dir_.path()), kSavedEntries);
  EXPECT_EQ(ReadFileBytes(target), "old");
}

TEST_F(PosixFileTest, KeptCopyIsTheOriginalUnderANewName) {
  const std::string target = dir_ / "var.dat";
  const std::string original("damaged\0bytes", 13);
  WriteFileBytes(target, original);
  char first[SYS_KEPT_PATH_SIZE];
  char second[SYS_KEPT_PATH_SIZE];
  ASSERT_EQ(KeepFileCopy(target.c_str(), first, sizeof first), 0);
  ASSERT_EQ(KeepFileCopy(target.c_str(), second, sizeof second), 0);
  EXPECT_NE(std::string(first), std::string(second));
  EXPECT_EQ(std::string(first).rfind(target + ".damaged-", 0), 0u) << first;
  ASSERT_EQ(Save(target, "new"), 0);
  EXPECT_EQ(ReadFileBytes(first), original);
  EXPECT_EQ(ReadFileBytes(second), original);
  EXPECT_EQ(ReadFileBytes(target), "new");

  char unused[SYS_KEPT_PATH_SIZE];
  EXPECT_EQ(KeepFileCopy((dir_ / "missing").c_str(), unused, sizeof unused), 1);
  EXPECT_EQ(KeepFileCopy(target.c_str(), unused, 8), -1) << "no room for the name";
  EXPECT_EQ(KeepFileCopy(nullptr, unused, sizeof unused), -1);
}

// --- The crash property ----------------------------------------------------

constexpr size_t kVersionSize = 256 * 1024;
constexpr size_t kChunk = 4096;
constexpr int kRounds = 12;
constexpr int kMaxSavesPerChild = 2000;
constexpr int kReadyTimeoutMs = 30000;
constexpr int kKillDelayStepUs = 700;

// Version v: every byte derived from v and its offset, so any mix of two
// versions or any cut shows.
std::string VersionContent(uint32_t v) {
  std::string content(kVersionSize, '\0');
  std::memcpy(content.data(), &v, sizeof v);
  for (size_t i = sizeof v; i < content.size(); ++i) {
    content[i] = static_cast<char>((v * 131u + i * 7u) & 0xffu);
  }
  return content;
}

// The version the file holds whole, or -1.
int64_t WholeVersion(const std::string &content) {
  uint32_t v = 0;
  if (content.size() != kVersionSize) return -1;
  std::memcpy(&v, content.data(), sizeof v);
  return content == VersionContent(v) ? static_cast<int64_t>(v) : -1;
}

// Saves versions first, first + 1, ... in small writes, reporting each
// completed save with one byte on `report`. Killed by the parent long
// before it runs out.
[[noreturn]] void SaveVersionsForever(const std::string &target, uint32_t first, int report) {
  for (int n = 0; n < kMaxSavesPerChild; ++n) {
    const std::string content = VersionContent(first + static_cast<uint32_t>(n));
    sys_file *file = nullptr;
    if (CreateFiles(&file) != 0 || file->open(target.c_str(), kVersion) != 0) _exit(1);
    file->clear();
    for (size_t at = 0; at < content.size(); at += kChunk) {
      file->write(content.data() + at, static_cast<int32_t>(kChunk));
    }
    if (ReleaseFiles(&file) != 0) _exit(2);
    const char done = 1;
    if (::write(report, &done, 1) != 1) _exit(3);
  }
  _exit(0);
}

// Waits for `count` reports from the child; false on timeout or its end.
bool AwaitReports(int report, int count) {
  for (int seen = 0; seen < count; ++seen) {
    pollfd readable = {report, POLLIN, 0};
    char done;
    if (poll(&readable, 1, kReadyTimeoutMs) != 1 || ::read(report, &done, 1) != 1) return false;
  }
  return true;
}

TEST_F(PosixFileTest, KilledSaveLeavesOneCompleteVersion) {
  const std::string target = dir_ / "data/var.dat";
  ASSERT_EQ(Save(target, VersionContent(0)), 0);
  uint32_t next = 1;
  for (int round = 0; round < kRounds; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipe_ends[0]);
      SaveVersionsForever(target, next, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    // Let a few saves complete, then kill at a moment that moves through
    // the save from round to round.
    const int completed = round % 3;
    const bool reported = AwaitReports(pipe_ends[0], completed);
    usleep(static_cast<useconds_t>((round * kKillDelayStepUs) % 5000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipe_ends[0]);
    ASSERT_TRUE(reported) << "round " << round;
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;

    const int64_t found = WholeVersion(ReadFileBytes(target));
    ASSERT_GE(found, 0) << "round " << round << ": the file holds no complete version";
    // A save reported done must not be undone by the kill.
    if (completed > 0) {
      EXPECT_GE(found, static_cast<int64_t>(next) + completed - 1) << "round " << round;
    }
    next += kMaxSavesPerChild;
  }
}

}  // namespace
