/*
 * ardeno_test.cpp: libardeno driven as libvar drives it, through dlopen and
 * the resolved get_sys_cfg / modify_sys_cfg, on files in a scratch folder.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ardeno.h"
#include "testing/file_bytes.h"
#include "testing/temp_dir.h"

namespace {

// A C caller cannot catch a C++ exception: none may leave.
static_assert(noexcept(get_sys_cfg(nullptr, nullptr)));
static_assert(noexcept(modify_sys_cfg(nullptr, nullptr, nullptr)));

namespace fs = std::filesystem;
using GetFunction = const char *(*)(const char *, const char *);
using ModifyFunction = int (*)(const char *, const char *, const char *);

// Each test loads the library anew on its own scratch folder, so answers kept and problems already
// reported inside it do not carry over to the next test, provided dlclose really unloads it.
class ArdenoTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // Neither the file nor its "etc" folder is made here; a test that needs them writes the file
    // first, and the missing-file test relies on their absence.
    config_ = dir_ / "etc" / "sys.ini";
    // The last argument overwrites what an earlier test left behind, such as the empty value from
    // the default-file test. The library looks the variable up at every call, so a test may still
    // change it later.
    setenv("ARDENO_CONFIG", config_.c_str(), 1);
    // RTLD_NOW makes an unresolved symbol fail here instead of at the first call, and RTLD_LOCAL
    // keeps the library's symbols out of the program's global scope.
    handle_ = dlopen(ARDENO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // A failed assertion here skips the test body but not TearDown, which therefore has to cope
    // with a null handle.
    ASSERT_NE(handle_, nullptr) << dlerror();
    get_ = reinterpret_cast<GetFunction>(dlsym(handle_, "get_sys_cfg"));
    modify_ = reinterpret_cast<ModifyFunction>(dlsym(handle_, "modify_sys_cfg"));
    ASSERT_NE(get_, nullptr);
    ASSERT_NE(modify_, nullptr);
  }

  // The handle is null when loading failed or when the test has closed the library itself; closing
  // it twice would be an error.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
  }

  // Keeps an absent value (nullopt) apart from an empty one (""), and copies the text so that
  // comparisons go by content and not by pointer.
  std::optional<std::string> Get(const char *section, const char *key) {
    const char *value = get_(section, key);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  TempDir temp_;
  fs::path dir_;
  fs::path config_;
  void *handle_ = nullptr;
  GetFunction get_ = nullptr;
  ModifyFunction modify_ = nullptr;
};

// Gathers the forms the reader must handle: a key ahead of any section, an inline comment,
// trailing blanks, a value holding further separators, a colon as separator, an empty value, a
// continuation line and a repeated key.
const char kHandWritten[] =
    "; written by hand\n"
    "top = before any section\n"
    "\n"
    "[var]\n"
    "path = /srv/data/var.dat   ; where the registry lives\n"
    "Mixed = Case  \n"
    "\n"
    "# another comment style\n"
    "[net]\n"
    "url = tcp://host:5555?a=b\n"
    "colon: separated\n"
    "empty =\n"
    "lines = first\n"
    "  second\n"
    "twice = one\n"
    "twice = two\n";

TEST_F(ArdenoTest, GetAnswersWhatInihReadsAndNullForWhatIsAbsent) {
  WriteFileBytes(config_, kHandWritten);
  struct Case {
    const char *section;
    const char *key;
    std::optional<std::string> value;
  };
  // Names are asked for in another case than the file has, while values must keep theirs ("Case").
  // "url" exists only under [net], so asking for it under [var] must find nothing, and "empty"
  // must give "" rather than null.
  const std::vector<Case> cases = {
      {"var", "path", "/srv/data/var.dat"},
      {"VAR", "PATH", "/srv/data/var.dat"},
      {"var", "mixed", "Case"},
      {"", "top", "before any section"},
      {"net", "url", "tcp://host:5555?a=b"},
      {"net", "colon", "separated"},
      {"net", "empty", ""},
      {"net", "lines", "first\nsecond"},
      {"net", "twice", "one\ntwo"},
      {"var", "url", std::nullopt},
      {"nosuch", "path", std::nullopt},
      {"var", "", std::nullopt},
  };
  for (const Case &c : cases) {
    // The row is named in the message because all rows share this one line.
    EXPECT_EQ(Get(c.section, c.key), c.value) << "[" << c.section << "] " << c.key;
  }
  EXPECT_EQ(get_(nullptr, "path"), nullptr);
  EXPECT_EQ(get_("var", nullptr), nullptr);
}

TEST_F(ArdenoTest, MissingFileIsAnEmptyConfigurationAndIsNotMade) {
  EXPECT_EQ(Get("var", "path"), std::nullopt);
  // Even the folder must still be missing: a read may not create anything.
  EXPECT_FALSE(fs::exists(config_.parent_path()));
}

TEST_F(ArdenoTest, AnswerStaysValidWhileOtherThreadsCall) {
  WriteFileBytes(config_, "[var]\npath = mine\nother = theirs\n");
  // The raw pointer is kept, not a copy, since its lifetime is what the test is about.
  const char *mine = get_("var", "path");
  ASSERT_NE(mine, nullptr);
  std::thread other([this] {
    // If answers shared one buffer, these calls would overwrite "mine" with "theirs".
    for (int i = 0; i < 10; ++i) ASSERT_STREQ(get_("var", "other"), "theirs");
  });
  // Joining first makes sure that all ten calls, and the end of the thread itself, lie behind the
  // check.
  other.join();
  EXPECT_STREQ(mine, "mine");
}

// libvar unloads the library at shut-down and loads it afresh at the next
// start; an answer given to a thread must not keep it in memory.
TEST_F(ArdenoTest, UnloadsAfterAnsweringOnSeveralThreads) {
  WriteFileBytes(config_, "[var]\npath = mine\n");
  ASSERT_STREQ(get_("var", "path"), "mine");
  std::thread other([this] { ASSERT_STREQ(get_("var", "path"), "mine"); });
  other.join();
  ASSERT_EQ(dlclose(handle_), 0);
  // The handle is spent, so TearDown must not close it again.
  handle_ = nullptr;
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is still in memory, so null
  // proves that it has gone.
  EXPECT_EQ(dlopen(ARDENO_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
}

TEST_F(ArdenoTest, DefaultFileIsUnderTheWorkingDirectoryOfEachCall) {
  unsetenv("ARDENO_CONFIG");
  const fs::path first = dir_ / "first";
  const fs::path second = dir_ / "second";
  WriteFileBytes(first / "config" / "sys.ini", "[var]\npath = one\n");
  // The second folder starts without a config folder, so the first Get there finds nothing and the
  // modify has to make both folder and file.
  fs::create_directories(second);

  ASSERT_EQ(chdir(first.c_str()), 0);
  EXPECT_EQ(Get("var", "path"), "one");
  ASSERT_EQ(chdir(second.c_str()), 0);
  EXPECT_EQ(Get("var", "path"), std::nullopt);
  EXPECT_EQ(modify_("var", "path", "two"), 0);
  EXPECT_EQ(ReadFileBytes(second / "config" / "sys.ini"), "[var]\npath = two\n");

  setenv("ARDENO_CONFIG", "", 1);  // empty counts as unset
  // The working directory is still the second folder, so the default path leads to the file just
  // written there.
  EXPECT_EQ(Get("var", "path"), "two");
}

// A modify on a given text, and the exact text it must leave.
struct EditCase {
  const char *name;
  std::string before;
  const char *section;
  const char *key;
  const char *value;
  // The whole file's bytes, so a change anywhere outside the intended line fails the case.
  std::string after;
};

// googletest finds this overload by argument type and uses it to show the parameter; otherwise it
// would dump the struct's raw bytes.
void PrintTo(const EditCase &edit, std::ostream *out) { *out << edit.name; }

class ArdenoEditTest : public ArdenoTest, public testing::WithParamInterface<EditCase> {};

TEST_P(ArdenoEditTest, ChangesOnlyTheKeysLine) {
  const EditCase &edit = GetParam();
  WriteFileBytes(config_, edit.before);
  ASSERT_EQ(modify_(edit.section, edit.key, edit.value), 0);
  EXPECT_EQ(ReadFileBytes(config_), edit.after);
  // Reading back through the library checks that the new bytes also mean the value asked for, not
  // just that they look right.
  EXPECT_EQ(Get(edit.section, edit.key), edit.value);
}

// 17 is the length of "/srv/data/var.dat"; the blanks and the inline comment behind it stay as
// they were.
const std::string kReplacedPath =
    std::string(kHandWritten)
        .replace(std::string(kHandWritten).find("/srv/data/var.dat"), 17, "/new/var.dat");

// Some results follow from how lines are rewritten. Emptying "k = v ; note" cuts out only the "v",
// which leaves two blanks before the comment. Filling "k = ; note" in place would give "k = v;
// note", where the semicolon has no blank before it and so belongs to the value; the plain form "k
// = v" is taken instead. A header without keys is not recognised as an existing section, so a
// second "[var]" is added at the end.
INSTANTIATE_TEST_SUITE_P(
    Edits, ArdenoEditTest,
    testing::Values(
        EditCase{"KeepsInlineCommentAndEverythingElse", kHandWritten, "var", "path", "/new/var.dat",
                 kReplacedPath},
        EditCase{"MatchesSectionAndKeyInAnyCase", "[Var]\nPath = a\n", "var", "path", "b",
                 "[Var]\nPath = b\n"},
        EditCase{"KeepsColonSeparator", "[a]\nk: 1\n", "a", "k", "2", "[a]\nk: 2\n"},
        EditCase{"FillsAnEmptyValue", "[a]\nk =\nz = 1\n", "a", "k", "v", "[a]\nk = v\nz = 1\n"},
        EditCase{"EmptiesAValue", "[a]\nk = v ; note\n", "a", "k", "", "[a]\nk =  ; note\n"},
        EditCase{"RewritesALineWhoseCommentWouldSwallowTheValue", "[a]\nk = ; note\n", "a", "k",
                 "v", "[a]\nk = v\n"},
        EditCase{"AddsKeyBehindTheLastOfItsSection", "[a]\nx = 1\n; about b\n[b]\ny = 2\n", "a",
                 "k", "v", "[a]\nx = 1\nk = v\n; about b\n[b]\ny = 2\n"},
        EditCase{"AddsSectionAtTheEnd", "[a]\nx = 1\n", "var", "path", "/p",
                 "[a]\nx = 1\n\n[var]\npath = /p\n"},
        EditCase{"AddsSectionBehindALastLineWithoutNewline", "[a]\nx = 1", "var", "path", "/p",
                 "[a]\nx = 1\n\n[var]\npath = /p\n"},
        EditCase{"AddsSectionToAHeaderWithoutKeys", "[var]\n; none yet\n", "var", "path", "/p",
                 "[var]\n; none yet\n\n[var]\npath = /p\n"},
        EditCase{"AddsKeyOutsideSectionsAtTheTop", "[a]\nx = 1\n", "", "k", "v",
                 "k = v\n[a]\nx = 1\n"},
        EditCase{"DropsContinuationLines", "[a]\nk = one\n  two\n; kept\n  three\nz = 1\n", "a",
                 "k", "v", "[a]\nk = v\n; kept\nz = 1\n"},
        EditCase{"DropsRepeatsOfTheKey", "[a]\nk = 1\n[b]\nk = 2\n[a]\nk = 3\n", "a", "k", "v",
                 "[a]\nk = v\n[b]\nk = 2\n[a]\n"},
        EditCase{"KeepsCrLfLineEndings", "[a]\r\nx = 1\r\n", "a", "k", "v",
                 "[a]\r\nx = 1\r\nk = v\r\n"},
        EditCase{"TakesSpecialCharactersInsideAValue", "[a]\nk = 1\n", "a", "k",
                 "C:\\data\\var.dat;x=y #z [w]", "[a]\nk = C:\\data\\var.dat;x=y #z [w]\n"}));

TEST_F(ArdenoTest, ModifyMakesTheFileAndItsFolder) {
  config_ = dir_ / "deep" / "er" / "sys.ini";
  // SetUp has already put the old path in the environment, so changing config_ alone would not
  // reach the library.
  setenv("ARDENO_CONFIG", config_.c_str(), 1);
  ASSERT_EQ(modify_("var", "path", "/data/var.dat"), 0);
  // An empty file gets no blank line ahead of its first section.
  EXPECT_EQ(ReadFileBytes(config_), "[var]\npath = /data/var.dat\n");
  EXPECT_EQ(Get("var", "path"), "/data/var.dat");
}

TEST_F(ArdenoTest, ModifyToTheSameValueLeavesTheFileAlone) {
  WriteFileBytes(config_, "[var]\npath = /p\n");
  struct stat before;
  ASSERT_EQ(stat(config_.c_str(), &before), 0);
  ASSERT_EQ(modify_("var", "path", "/p"), 0);
  struct stat after;
  ASSERT_EQ(stat(config_.c_str(), &after), 0);
  // An atomic replacement puts a new file under the name, with another inode number; the same
  // number shows that nothing was written, which equal contents alone would not.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(ArdenoTest, ModifyRefusesWhatWouldNotReadBackAndLeavesTheFile) {
  const std::string text = "[var]\npath = /p\n[other]\nk = v\n";
  WriteFileBytes(config_, text);
  // The fields own their text because some rows build long strings at run time.
  struct Case {
    std::string section;
    std::string key;
    std::string value;
  };
  // Each row would come back as something else or not at all: "/q ; not a comment" would be read
  // as "/q", the key "k = v" as key "k", the key "; c" as a comment line, and the section "va]r"
  // would end at its first bracket. The long rows overrun the line limit.
  const std::vector<Case> cases = {
      {"var", "path", "a\nb"},
      {"var", "path", "a\r"},
      {"var", "path", "/p\n[other]\nk = stolen"},
      {"var", "path", "/p\n  continued"},
      {"var", "path", " leading"},
      {"var", "path", "trailing "},
      {"var", "path", "/q ; not a comment"},
      {"var", "path", std::string(300, 'x')},
      {"var", "new", "a\nb"},
      {"var", "k = v", "x"},
      {"var", "[other]", "x"},
      {"var", "; c", "x"},
      {"var", "", "x"},
      {"var", std::string(250, 'k'), "x"},
      {"va]r", "path", "x"},
      {"var\n[other]", "k", "x"},
  };
  for (const Case &c : cases) {
    EXPECT_NE(modify_(c.section.c_str(), c.key.c_str(), c.value.c_str()), 0)
        << "[" << c.section << "] " << c.key << " = " << c.value;
    // This stops at the first changed file, since the later rows all start from the same text.
    ASSERT_EQ(ReadFileBytes(config_), text);
  }
  EXPECT_NE(modify_(nullptr, "path", "x"), 0);
  EXPECT_NE(modify_("var", nullptr, "x"), 0);
  EXPECT_NE(modify_("var", "path", nullptr), 0);
  EXPECT_EQ(ReadFileBytes(config_), text);
}

TEST_F(ArdenoTest, BadLinesAreReportedOnceAndTheRestIsUsedButNotRewritten) {
  const std::string broken = "[var]\npath = /p\nno separator here\nother = 2\n";
  WriteFileBytes(config_, broken);

  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("var", "path"), "/p");
  EXPECT_EQ(Get("var", "other"), "2");
  EXPECT_NE(modify_("var", "path", "/q"), 0);
  EXPECT_EQ(Get("var", "path"), "/p");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(config_.string() + ": line 3 cannot be parsed"), std::string::npos) << err;
  EXPECT_EQ(err.find("line 3"), err.rfind("line 3")) << "reported more than once: " << err;
  EXPECT_EQ(ReadFileBytes(config_), broken);

  // Another fault is news; a mended file takes changes again.
  WriteFileBytes(config_, "[var\npath = /p\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("var", "path"), std::nullopt);  // the key is outside any section now
  // The broken header opens no section, so the key belongs to the empty section name.
  EXPECT_EQ(Get("", "path"), "/p");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(config_.string() + ": line 1"), std::string::npos) << err;

  WriteFileBytes(config_, "[var]\npath = /p\n");
  // With no bad line left, the same modify that was refused above goes through.
  EXPECT_EQ(modify_("var", "path", "/q"), 0);
  EXPECT_EQ(Get("var", "path"), "/q");
}

TEST_F(ArdenoTest, ConfigurationOverTheSizeLimitIsRefusedUnread) {
  // Sparse: four gigabytes on paper, a few blocks on disk.
  constexpr std::uintmax_t kHugeSize = std::uintmax_t{4} << 30;
  const std::string start = "[var]\npath = /p\n";
  WriteFileBytes(config_, start);
  // The file still begins with a valid setting, so an answer of "/p" would show that the start of
  // an oversized file had been used.
  fs::resize_file(config_, kHugeSize);

  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("var", "path"), std::nullopt);
  EXPECT_NE(modify_("var", "path", "/q"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(config_.string() + " is larger than"), std::string::npos) << err;
  // The size is unchanged, so the refused modify has not replaced the file by a short one.
  EXPECT_EQ(fs::file_size(config_), kHugeSize);
}

// A text with bad lines, the lines the report must name, and a setting that
// the good lines still give.
struct FaultCase {
  const char *name;
  std::string text;
  // Line numbers count from 1, as the report prints them.
  std::vector<int> bad_lines;
  const char *key;  // in section "a"
  std::optional<std::string> value;
};

void PrintTo(const FaultCase &fault, std::ostream *out) { *out << fault.name; }

class ArdenoFaultTest : public ArdenoTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(ArdenoFaultTest, ReportNamesEachBadLineAndTheRestIsUsed) {
  WriteFileBytes(config_, GetParam().text);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("a", GetParam().key), GetParam().value);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const int line : GetParam().bad_lines) {
    EXPECT_NE(err.find(": line " + std::to_string(line) + " "), std::string::npos)
        << "line " << line << " in " << err;
  }
  // The report has one line for each bad line and a closing one: three bad lines give four
  // newlines. A good line wrongly reported would break the count.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), GetParam().bad_lines.size() + 1) << err;
}

// The NUL case passes its length, 16, because a string built from the pointer alone would end at
// the NUL. In the last case the bad line does not end the value, so "more" still continues k and
// gives "1\nmore".
INSTANTIATE_TEST_SUITE_P(
    Faults, ArdenoFaultTest,
    testing::Values(
        FaultCase{"UnclosedSection", "[a]\nk = 1\n[b\n", {3}, "k", "1"},
        FaultCase{"LineTooLong", "[a]\nk = " + std::string(250, 'x') + "\nz = 1\n", {2}, "z", "1"},
        FaultCase{"TooLongLineGivesNoCutValue",
                  "[a]\nk = " + std::string(250, 'x') + "\n",
                  {2},
                  "k",
                  std::nullopt},
        // A line that just fills inih's buffer shifts inih's own count.
        FaultCase{"FaultBehindAFullLine",
                  "[a]\nk = " + std::string(195, 'x') + "\nz = 1\nbad\n",
                  {4},
                  "k",
                  std::string(195, 'x')},
        FaultCase{"NulByte", std::string("[a]\nk = 1\nz = \0\n", 16), {3}, "k", "1"},
        // A broken header leaves its keys in the section before it, as inih reads it.
        FaultCase{
            "SeveralBadLines", "[a]\nbad one\nk = 1\nbad two\n[b\nz = 2\n", {2, 4, 5}, "z", "2"},
        FaultCase{"ContinuationAcrossABadLine", "[a]\nk = 1\nbad\n  more\n", {3}, "k", "1\nmore"}));

TEST_F(ArdenoTest, UnreadablePlaceIsReportedAndRefused) {
  fs::create_directories(config_);  // a folder where the file should be
  testing::internal::CaptureStderr();
  EXPECT_EQ(Get("var", "path"), std::nullopt);
  EXPECT_NE(modify_("var", "path", "/p"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(config_.string()), std::string::npos) << err;
  // The refused modify must not have put a file in the folder's place.
  EXPECT_TRUE(fs::is_directory(config_));
}

// Eight threads make 320 changes in all. If reading and replacing were not one step, two threads
// could start from the same text and the later one would wipe out the earlier one's key.
TEST_F(ArdenoTest, ConcurrentModifiesAllLand) {
  constexpr int kThreads = 8;
  constexpr int kKeysPerThread = 20;
  WriteFileBytes(config_, "; shared by all\n[var]\npath = /p\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      const std::string own_section = "thread" + std::to_string(t);
      for (int i = 0; i < kKeysPerThread; ++i) {
        // The thread number is part of the key, as in "k3_4", so no two threads set the same key
        // in the shared section.
        const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        const std::string value = "v" + std::to_string(i);
        // A failed assertion ends only this thread's loop; the others run on, and the checks below
        // then show the missing keys.
        ASSERT_EQ(modify_("shared", key.c_str(), value.c_str()), 0);
        ASSERT_EQ(modify_(own_section.c_str(), key.c_str(), value.c_str()), 0);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    const std::string own_section = "thread" + std::to_string(t);
    for (int i = 0; i < kKeysPerThread; ++i) {
      const std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
      const std::string value = "v" + std::to_string(i);
      EXPECT_EQ(Get("shared", key.c_str()), value);
      EXPECT_EQ(Get(own_section.c_str(), key.c_str()), value);
    }
  }
  EXPECT_EQ(Get("var", "path"), "/p");
  // Searching backwards from position 0 can match only at the start, so this tests a prefix: the
  // comment and the first section must still open the file.
  EXPECT_EQ(ReadFileBytes(config_).rfind("; shared by all\n[var]\npath = /p\n", 0), 0u);
}

}  // namespace
