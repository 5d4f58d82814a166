/*
 * posix_file.cpp: reading a file, and replacing it atomically.
 *
 * A save never writes the target: it writes "<target>.tmp-<random>" in the
 * same directory (so the final rename stays within one file system, where
 * it is atomic), and only a save whose every step succeeded renames it into
 * place. Any failure removes the temporary file and leaves the target as it
 * was. A process killed mid-save may leave its temporary file behind; the
 * target is whole either way.
 */
#include "posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "directory.h"
#include "unique_file.h"

namespace halvex {
namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFailed = -1;
constexpr char kTemporaryInfix[] = ".tmp-";
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 0777;
// O_NONBLOCK keeps a FIFO put at the path from stalling the open; the
// descriptor is dropped unless it turns out to be a regular file.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A path whose last component is empty, "." or ".." names a directory,
// never a file.
bool NamesDirectory(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

}  // namespace

PosixFile::~PosixFile() { DiscardTemporary(); }

int32_t PosixFile::open(const char *path, int32_t /*version*/) try {
  if (state_ != State::kUnopened || path == nullptr || path[0] == '\0') return kFailed;
  std::string target(path);
  std::replace(target.begin(), target.end(), '\\', '/');
  if (NamesDirectory(target)) return kFailed;
  target_ = std::move(target);
  if (OpenTarget() != kOk) {
    target_.clear();
    return kFailed;
  }
  state_ = State::kReading;
  return kOk;
} catch (const std::bad_alloc &) {
  return kFailed;
}

int32_t PosixFile::OpenTarget() {
  FileDescriptor fd(::open(target_.c_str(), kReadFlags));
  if (!fd.valid()) {
    return errno == ENOENT && CouldHoldFile(target_) ? kOk : kFailed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kFailed;
  input_ = std::move(fd);
  return kOk;
}

int32_t PosixFile::clear() try {
  if (state_ != State::kReading) return kFailed;
  input_.Close();
  if (StartSave() != kOk) {
    state_ = State::kSaveFailed;
    return kFailed;
  }
  state_ = State::kSaving;
  return kOk;
} catch (const std::bad_alloc &) {
  state_ = State::kSaveFailed;
  return kFailed;
}

int32_t PosixFile::StartSave() {
  directory_ = ParentOf(target_);
  if (MakeParentDirectories(target_) != 0) return kFailed;
  std::string name;
  FileDescriptor fd = CreateUniqueFile(target_ + kTemporaryInfix, kNewFileMode, &name);
  if (!fd.valid()) return kFailed;
  temporary_ = std::move(name);
  // A replaced file keeps its permissions; a new one keeps the umask's.
  struct stat st;
  if (stat(target_.c_str(), &st) == 0 && fchmod(fd.get(), st.st_mode & kPermissionBits) != 0) {
    return kFailed;
  }
  output_ = std::move(fd);
  return kOk;
}

int32_t PosixFile::read(void *buffer, int32_t length) {
  if (state_ != State::kReading || length < 0 || (buffer == nullptr && length > 0)) {
    return kFailed;
  }
  if (!input_.valid()) return 0;  // a missing file reads as empty
  char *out = static_cast<char *>(buffer);
  int32_t done = 0;
  while (done < length) {
    const ssize_t got = ::read(input_.get(), out + done, static_cast<size_t>(length - done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return kFailed;
    }
    if (got == 0) break;
    done += static_cast<int32_t>(got);
  }
  return done;
}

int32_t PosixFile::write(const void *buffer, int32_t length) {
  if (state_ != State::kSaving) return kFailed;
  // A write the caller meant to make but could not is a hole in the file,
  // so bad arguments fail the save like an I/O error does.
  if (length < 0 || (buffer == nullptr && length > 0)) {
    state_ = State::kSaveFailed;
    return kFailed;
  }
  const char *in = static_cast<const char *>(buffer);
  int32_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(output_.get(), in + done, static_cast<size_t>(length - done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      state_ = State::kSaveFailed;
      return kFailed;
    }
    done += static_cast<int32_t>(put);
  }
  return length;
}

int32_t PosixFile::Release() {
  const State state = state_;
  state_ = State::kReleased;
  input_.Close();
  switch (state) {
    case State::kSaving:
      return CommitSave();
    case State::kSaveFailed:
      DiscardTemporary();
      return kFailed;
    case State::kUnopened:
    case State::kReading:
      return kOk;
    case State::kReleased:
      break;
  }
  return kFailed;
}

// The order matters: the data must be on disk before the rename makes it
// the target, and the rename is durable only once the directory is flushed.
int32_t PosixFile::CommitSave() {
  if (fsync(output_.get()) != 0 || output_.Close() != 0 ||
      rename(temporary_.c_str(), target_.c_str()) != 0) {
    DiscardTemporary();
    return kFailed;
  }
  temporary_.clear();
  // The new file is in place now; a failed flush of the directory still
  // fails the save, as the rename might not survive a power cut.
  return SyncDirectory(directory_) == 0 ? kOk : kFailed;
}

void PosixFile::DiscardTemporary() {
  output_.Close();
  if (temporary_.empty()) return;
  unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace halvex
