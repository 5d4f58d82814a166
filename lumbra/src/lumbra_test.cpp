/*
 * lumbra_test.cpp: liblumbra driven as libvar drives it, through dlopen
 * and the resolved traces().
 *
 * Each test case runs in a process of its own, so each sets the environment
 * it wants before the library is first loaded.
 */
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lumbra.h"

#include "testing/temp_dir.h"

namespace {

// A C caller cannot catch a C++ exception: none may leave.
static_assert(noexcept(traces(0, nullptr)));

namespace fs = std::filesystem;
using TracesFunction = int (*)(int, const char *);
using TracesKeptFunction = int (*)(int);
using TracesManyFunction = int (*)(int, const char *, size_t);

// Holds what the cases share: a temporary directory, a cleared environment and the library, loaded
// by hand. A case sets its variables, calls Load(), logs through the resolved pointers and, unless
// it tests flushing, calls Unload() before it reads the file, because unloading writes out the
// buffered lines.
class LumbraTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    log_file_ = dir_ / "var.log";
    // Settings inherited from the shell that runs the tests would otherwise change where the lines
    // go and which are kept.
    for (const char *name :
         {"LUMBRA_FILE", "LUMBRA_FILE_SIZE", "LUMBRA_FILE_COUNT", "LUMBRA_LEVEL"}) {
      unsetenv(name);
    }
  }

  // Covers the cases that read the file with the library still loaded, and those that a failed
  // ASSERT ended early. After a case that unloaded by itself it does nothing.
  void TearDown() override { Unload(); }

  // Call it before the first message: the library reads its settings once, when the log is first
  // used, and a later change goes unseen until a reload.
  void LogToFile() { setenv("LUMBRA_FILE", log_file_.c_str(), 1); }

  void Load() {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a case. RTLD_LOCAL
    // keeps the library's names out of the global scope, so the functions are reached through
    // dlsym, as a host would reach them.
    handle_ = dlopen(LUMBRA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    traces_ = reinterpret_cast<TracesFunction>(dlsym(handle_, "traces"));
    ASSERT_NE(traces_, nullptr);
    traces_kept_ = reinterpret_cast<TracesKeptFunction>(dlsym(handle_, "traces_kept"));
    ASSERT_NE(traces_kept_, nullptr);
    traces_many_ = reinterpret_cast<TracesManyFunction>(dlsym(handle_, "traces_many"));
    ASSERT_NE(traces_many_, nullptr);
  }

  void Unload() {
    if (handle_ == nullptr) return;
    ASSERT_EQ(dlclose(handle_), 0);
    // The function pointers lead into the library's code, which may be unmapped now, so they are
    // cleared along with the handle. The null handle is also what lets a second Unload() return
    // early.
    handle_ = nullptr;
    traces_ = nullptr;
    traces_kept_ = nullptr;
    traces_many_ = nullptr;
  }

  // The messages back to back, each ended by its NUL, as traces_many takes them.
  static std::string BlockOf(const std::vector<std::string> &messages) {
    std::string block;
    // An empty message adds a lone NUL. The block holds NULs inside, so its length must come from
    // block.size(), never from strlen. An empty list gives an empty block, which traces_many()
    // refuses.
    for (const std::string &message : messages) block.append(message).push_back('\0');
    return block;
  }

  // A file that does not exist yet gives an empty list, not an error: the stream fails to open and
  // the first getline ends the loop. Polling for the first line relies on this.
  static std::vector<std::string> ReadLines(const fs::path &file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> LoggedLines() { return ReadLines(log_file_); }

  // TearDown() runs before the members are destroyed, so the library has been unloaded by the time
  // temp_ goes.
  TempDir temp_;
  fs::path dir_;
  fs::path log_file_;
  void *handle_ = nullptr;
  TracesFunction traces_ = nullptr;
  TracesKeptFunction traces_kept_ = nullptr;
  TracesManyFunction traces_many_ = nullptr;
};

// "[2024-05-01 12:00:00.123] [name] text"
const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[([a-z]+)\] (.*))");

// Empty when the line as a whole does not fit the layout, which matches none of the names the
// cases expect.
std::string LevelNameOf(const std::string &line) {
  std::smatch match;
  return std::regex_match(line, match, kLine) ? match[1].str() : "";
}

// A line that does not fit comes back inside a marker, so that a failed comparison shows what was
// really in the file.
std::string TextOf(const std::string &line) {
  std::smatch match;
  return std::regex_match(line, match, kLine) ? match[2].str() : "<malformed: " + line + ">";
}

TEST_F(LumbraTest, WritesTimestampLevelNameAndText) {
  LogToFile();
  // Under the default setting, info, the levels 0, 6 and -1 would be dropped and the line count
  // below would be short.
  setenv("LUMBRA_LEVEL", "debug", 1);
  Load();
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "error"}, {2, "warning"}, {3, "notice"}, {4, "notice"},
      {5, "info"},  {0, "debug"},   {6, "debug"},  {-1, "debug"}};
  for (const auto &[level, name] : cases) {
    ASSERT_EQ(traces_(level, ("level " + std::to_string(level)).c_str()), 0);
  }
  Unload();
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(LevelNameOf(lines[i]), cases[i].second) << lines[i];
    EXPECT_EQ(TextOf(lines[i]), "level " + std::to_string(cases[i].first));
  }
}

TEST_F(LumbraTest, WritesFormatCharactersLiterally) {
  LogToFile();
  Load();
  // Mixes printf conversions with brace placeholders, so that reading the text as either kind of
  // format would alter the line or fail.
  const std::string text = "var %s%n%d {} {0} {:>9} %% name";
  ASSERT_EQ(traces_(5, text.c_str()), 0);
  Unload();
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), text);
}

TEST_F(LumbraTest, EscapesControlCharactersSoOneCallIsOneLine) {
  LogToFile();
  Load();
  // The space after \x7f ends the hex escape; a letter such as e placed right there would be taken
  // as another hex digit. The single backslashes and the two bytes of the UTF-8 letter must come
  // through unchanged.
  ASSERT_EQ(traces_(1, "first\nsecond\r\tthird\x01\x1f\x7f end \\data\\var.dat \xc3\xa9"), 0);
  // A text that is nothing but a newline must still make one line, not two and not an empty one.
  ASSERT_EQ(traces_(1, "\n"), 0);
  Unload();
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]),
            "first\\nsecond\\r\\tthird\\x01\\x1f\\x7f end \\data\\var.dat \xc3\xa9");
  EXPECT_EQ(TextOf(lines[1]), "\\n");
}

TEST_F(LumbraTest, NullTextAnswersNonZeroAndLogsNothing) {
  LogToFile();
  Load();
  EXPECT_NE(traces_(1, nullptr), 0);
  // An empty text is a message like any other and gets its own line, so the one line found below
  // comes from this call and not from the null.
  EXPECT_EQ(traces_(1, ""), 0);
  Unload();
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "");
}

// Each message of a block is a line of its own, as traces() writes it, in
// order and with one time; a block that is not whole logs nothing.
TEST_F(LumbraTest, ABlockOfMessagesIsWrittenOneLinePerMessage) {
  LogToFile();
  setenv("LUMBRA_LEVEL", "notice", 1);
  Load();
  const std::vector<std::string> messages = {"read var:101 name:a initval:1", "", "two\nlines",
                                             "%s {} %%"};
  const std::string block = BlockOf(messages);
  // Being filtered out counts as success, so the answer is 0 although nothing of this block may
  // show up in the file.
  ASSERT_EQ(traces_many_(5, block.data(), block.size()), 0);  // below the setting
  ASSERT_EQ(traces_many_(3, block.data(), block.size()), 0);
  EXPECT_NE(traces_many_(3, nullptr, 4), 0);
  EXPECT_NE(traces_many_(3, block.data(), 0), 0);
  // The size of 6 leaves out the literal's own NUL, so the last byte the library sees is the
  // letter d.
  EXPECT_NE(traces_many_(3, "no end", 6), 0);
  Unload();
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), messages.size());
  const std::vector<std::string> texts = {messages[0], "", "two\\nlines", messages[3]};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(TextOf(lines[i]), texts[i]);
    EXPECT_EQ(LevelNameOf(lines[i]), "notice");
    // The first 25 characters are the whole bracketed time: two brackets, 10 for the date, a space
    // and 12 for the time with its milliseconds.
    EXPECT_EQ(lines[i].substr(0, 25), lines[0].substr(0, 25)) << "one time for the block";
  }
}

// A block larger than the whole queue, in lines and in bytes (some 3 MB of
// messages of many lengths, empty ones among them), waits for room part by
// part, parted only between messages. A block of warnings is in the file
// when the call returns, after the lines queued before it.
TEST_F(LumbraTest, ABlockLargerThanTheQueueArrivesWholeAndWarningsAtOnce) {
  constexpr int kMessages = 40000;
  LogToFile();
  Load();
  std::vector<std::string> messages;
  for (int i = 0; i < kMessages; ++i) {
    // Makes 40 of the messages empty: 7, 1007 and so on up to 39007.
    if (i % 1000 == 7) {
      messages.emplace_back();
    } else {
      // Pads by 0 to 119 characters: message 1 gets 37, message 4 gets 148 % 120 = 28. As 37 and
      // 120 share no factor, the padding runs through all 120 lengths, and message ends fall at
      // many different offsets.
      messages.push_back("message " + std::to_string(i) + std::string(i * 37 % 120, 'x'));
    }
  }
  const std::string block = BlockOf(messages);
  ASSERT_EQ(traces_many_(5, block.data(), block.size()), 0);
  const std::string warnings = BlockOf({"first warning", "second warning"});
  ASSERT_EQ(traces_many_(2, warnings.data(), warnings.size()), 0);
  // Read with the library still loaded: an Unload() before this would write everything out and
  // hide a warning block that had not done so itself.
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kMessages + 2));
  // ASSERT stops at the first wrong line; one lost line would otherwise be reported again for each
  // line that follows it.
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(TextOf(lines[i]), messages[i]);
  EXPECT_EQ(TextOf(lines[kMessages]), "first warning");
  EXPECT_EQ(LevelNameOf(lines[kMessages + 1]), "warning");
}

TEST_F(LumbraTest, WritesToStderrByDefault) {
  testing::internal::CaptureStderr();
  Load();
  EXPECT_EQ(traces_(2, "to stderr"), 0);
  Unload();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[warning] to stderr\n"), std::string::npos) << err;
  // With LUMBRA_FILE unset, nothing may be created at the path the other cases log to.
  EXPECT_FALSE(fs::exists(log_file_));
}

TEST_F(LumbraTest, FallsBackToStderrWhenTheFileCannotBeOpened) {
  setenv("LUMBRA_FILE", dir_.c_str(), 1);  // a directory
  testing::internal::CaptureStderr();
  Load();
  EXPECT_EQ(traces_(1, "still logged"), 0);
  Unload();
  const std::string err = testing::internal::GetCapturedStderr();
  // Two things are expected on stderr: a complaint that names the unusable path, and the message
  // itself.
  EXPECT_NE(err.find(dir_.string()), std::string::npos) << err;
  EXPECT_NE(err.find("[error] still logged\n"), std::string::npos) << err;
}

// LUMBRA_LEVEL, and the levels whose messages survive it.
struct LevelCase {
  const char *setting;  // null: unset
  std::set<int> kept;
};

// Names the CTest case after the setting.
void PrintTo(const LevelCase &level_case, std::ostream *out) {
  *out << (level_case.setting == nullptr ? "unset" : level_case.setting);
}

// Adds a LevelCase parameter to the fixture, so each setting goes through the same load, log and
// unload.
class LumbraLevelTest : public LumbraTest, public testing::WithParamInterface<LevelCase> {};

// traces_kept() must tell exactly the levels that traces() writes: a caller
// that trusts it to skip a message would otherwise lose lines.
TEST_P(LumbraLevelTest, KeepsOnlyLevelsUpToTheSetting) {
  LogToFile();
  if (GetParam().setting != nullptr) setenv("LUMBRA_LEVEL", GetParam().setting, 1);
  Load();
  const std::vector<int> levels = {-1, 0, 1, 2, 3, 4, 5, 6};
  std::set<int> said_kept;
  for (int level : levels) {
    // The text is the level's own number, as the name in the line cannot tell all levels apart: 3
    // and 4 both read notice, and -1, 0 and 6 all read debug.
    ASSERT_EQ(traces_(level, std::to_string(level).c_str()), 0);
    if (traces_kept_(level) == 1) said_kept.insert(level);
  }
  Unload();
  std::set<int> kept;
  for (const std::string &line : LoggedLines()) kept.insert(std::stoi(TextOf(line)));
  // The lines written and the answers of traces_kept() are held against the same expected set, so
  // the two cannot drift apart unseen.
  EXPECT_EQ(kept, GetParam().kept);
  EXPECT_EQ(said_kept, GetParam().kept);
}

const std::set<int> kErrors = {1};
const std::set<int> kWarnings = {1, 2};
// 3 and 4 are one severity, so a setting keeps both or neither.
const std::set<int> kNotices = {1, 2, 3, 4};
const std::set<int> kInfos = {1, 2, 3, 4, 5};
const std::set<int> kEverything = {-1, 0, 1, 2, 3, 4, 5, 6};

// The settings 0, 6 and loud are not usable and end in the default, info, even though a message of
// level 0 or 6 is logged as debug. WARNING shows that capitals are accepted.
INSTANTIATE_TEST_SUITE_P(Settings, LumbraLevelTest,
                         testing::Values(LevelCase{nullptr, kInfos}, LevelCase{"1", kErrors},
                                         LevelCase{"error", kErrors}, LevelCase{"2", kWarnings},
                                         LevelCase{"WARNING", kWarnings}, LevelCase{"3", kNotices},
                                         LevelCase{"4", kNotices}, LevelCase{"notice", kNotices},
                                         LevelCase{"5", kInfos}, LevelCase{"info", kInfos},
                                         LevelCase{"debug", kEverything}, LevelCase{"0", kInfos},
                                         LevelCase{"6", kInfos}, LevelCase{"loud", kInfos}));

TEST_F(LumbraTest, MessagesFromManyThreadsArriveWholeOnePerLine) {
  constexpr int kThreads = 8;
  constexpr int kMessagesPerThread = 500;
  LogToFile();
  Load();
  // Long enough that two lines written into each other would break the run of x and fail the match
  // below.
  const std::string padding(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; padding may go by
    // reference because it outlives the join.
    threads.emplace_back([this, t, &padding] {
      for (int i = 0; i < kMessagesPerThread; ++i) {
        const std::string text =
            "thread " + std::to_string(t) + " message " + std::to_string(i) + " " + padding;
        ASSERT_EQ(traces_(5, text.c_str()), 0);
      }
    });
  }
  // Each thread must be done before Unload(), or it could call into code that is no longer mapped.
  for (std::thread &thread : threads) thread.join();
  Unload();

  const std::regex message(R"(thread (\d+) message (\d+) (x+))");
  // The next message number due from each thread. Lines of different threads may mix in any order,
  // but within one thread the numbers must run 0, 1, 2: after message 0 of thread 3, next[3] is 1.
  std::vector<int> next(kThreads, 0);
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessagesPerThread));
  for (const std::string &line : lines) {
    std::smatch match;
    const std::string text = TextOf(line);
    ASSERT_TRUE(std::regex_match(text, match, message)) << line;
    ASSERT_EQ(match[3].str(), padding) << line;
    const int t = std::stoi(match[1].str());
    ASSERT_EQ(std::stoi(match[2].str()), next[t]++) << "out of order: " << line;
  }
}

bool HoldsDescriptorTo(const fs::path &file) {
  // The links in /proc/self/fd show resolved paths, so the wanted path is resolved as well.
  // canonical throws when the file does not exist, so ask only about a file that has been made.
  const fs::path wanted = fs::canonical(file);
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // With an error code, an entry that cannot be read is passed over and does not end the test
    // with an exception.
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target == wanted) return true;
  }
  return false;
}

TEST_F(LumbraTest, UnloadFlushesAndClosesTheFileAndReloadStartsAfresh) {
  LogToFile();
  Load();
  ASSERT_EQ(traces_(5, "before unload"), 0);
  EXPECT_TRUE(HoldsDescriptorTo(log_file_));
  Unload();
  // RTLD_NOLOAD loads nothing and gives a handle only if the library is still resident, so null
  // shows that dlclose really removed it. Without that, the second Load() would meet the old log
  // and its old settings.
  EXPECT_EQ(dlopen(LUMBRA_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
  EXPECT_FALSE(HoldsDescriptorTo(log_file_));
  ASSERT_EQ(LoggedLines().size(), 1u);

  // A new load reads the environment again.
  setenv("LUMBRA_LEVEL", "error", 1);
  Load();
  ASSERT_EQ(traces_(5, "filtered after reload"), 0);
  ASSERT_EQ(traces_(1, "after reload"), 0);
  Unload();
  const std::vector<std::string> lines = LoggedLines();
  // The line from the first load is still there, so a new load appends to the file and does not
  // empty it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), "before unload");
  EXPECT_EQ(TextOf(lines[1]), "after reload");
}

// Information lines are buffered; a warning or an error flushes them and
// itself at once, in the order written.
TEST_F(LumbraTest, WarningsAndErrorsAreWrittenOutAtOnce) {
  LogToFile();
  Load();
  ASSERT_EQ(traces_(5, "buffered"), 0);
  ASSERT_EQ(traces_(2, "a warning"), 0);
  // No Unload() comes before this read; what is in the file was put there by the warning.
  std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(TextOf(lines[0]), "buffered");
  EXPECT_EQ(TextOf(lines[1]), "a warning");
  ASSERT_EQ(traces_(1, "an error"), 0);
  lines = LoggedLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(TextOf(lines[2]), "an error");
}

// Information lines from many threads, queued faster than they are
// written, fill the queue many times over: none is lost or reordered, and
// a warning after them finds them all in the file before itself.
TEST_F(LumbraTest, AWarningFollowsEveryQueuedLineFromEveryThread) {
  constexpr int kThreads = 4;
  constexpr int kMessagesPerThread = 20000;
  LogToFile();
  Load();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kMessagesPerThread; ++i) {
        const std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i);
        ASSERT_EQ(traces_(5, text.c_str()), 0);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  // Sent after the join, so every information line has been handed over before it and it must come
  // last.
  ASSERT_EQ(traces_(2, "the warning"), 0);

  const std::vector<std::string> lines = LoggedLines();
  // 4 threads of 20000 messages and the warning make 80001 lines.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessagesPerThread + 1));
  EXPECT_EQ(TextOf(lines.back()), "the warning");
  const std::regex message(R"(thread (\d+) message (\d+))");
  std::vector<int> next(kThreads, 0);
  // Stops one short of the end, since the last line is the warning and does not fit the pattern.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    std::smatch match;
    const std::string text = TextOf(lines[i]);
    ASSERT_TRUE(std::regex_match(text, match, message)) << lines[i];
    EXPECT_EQ(LevelNameOf(lines[i]), "info");
    const int t = std::stoi(match[1].str());
    ASSERT_EQ(std::stoi(match[2].str()), next[t]++) << "out of order: " << lines[i];
  }
}

TEST_F(LumbraTest, WarningsReachStderrAtOnce) {
  testing::internal::CaptureStderr();
  Load();
  ASSERT_EQ(traces_(5, "buffered"), 0);
  ASSERT_EQ(traces_(2, "a warning"), 0);
  // The capture ends with the library still loaded, so a line held back until unloading would be
  // missing from it.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[info] buffered\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[warning] a warning\n"), std::string::npos) << err;
}

// With nothing more logged and the library still loaded, a buffered line
// still reaches the file: the log flushes on its own. The deadline only
// bounds a broken flusher.
TEST_F(LumbraTest, InformationReachesTheFileWithoutUnloading) {
  constexpr auto kDeadline = std::chrono::seconds(30);
  LogToFile();
  Load();
  ASSERT_EQ(traces_(5, "flushed later"), 0);
  // A steady clock, so that setting the system time during the wait neither shortens nor stretches
  // it.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (LoggedLines().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> lines = LoggedLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "flushed later");
}

TEST_F(LumbraTest, RotatesAtTheConfiguredSizeAndKeepsTheConfiguredCount) {
  // A line here takes 58 bytes: 26 for the time and its space, 7 for the level, 24 for the text
  // and the newline. Six lines make 348 bytes and a seventh would make 406, so a file holds six,
  // and 100 messages rotate far more often than the two kept files can show.
  constexpr size_t kFileSize = 400;
  LogToFile();
  setenv("LUMBRA_FILE_SIZE", std::to_string(kFileSize).c_str(), 1);
  setenv("LUMBRA_FILE_COUNT", "2", 1);
  Load();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(traces_(5, "a message of some length"), 0);
  Unload();
  // The number of a rotated file goes before the extension, and the current file keeps the plain
  // name.
  for (const char *name : {"var.log", "var.1.log", "var.2.log"}) {
    ASSERT_TRUE(fs::exists(dir_ / name)) << name;
    EXPECT_LE(fs::file_size(dir_ / name), kFileSize) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "var.3.log"));
}

TEST_F(LumbraTest, ReportsUnusableSettingsAndUsesDefaults) {
  LogToFile();
  // One value has a letter after its digits and the other a sign; neither is taken in part, as 12
  // or 3 would be.
  setenv("LUMBRA_FILE_SIZE", "12k", 1);
  setenv("LUMBRA_FILE_COUNT", "-3", 1);
  testing::internal::CaptureStderr();
  Load();
  ASSERT_EQ(traces_(5, "logged with defaults"), 0);
  Unload();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("LUMBRA_FILE_SIZE=12k"), std::string::npos) << err;
  EXPECT_NE(err.find("LUMBRA_FILE_COUNT=-3"), std::string::npos) << err;
  // The bad size and count do not affect the file name, so the message still goes to the file and
  // not to stderr.
  EXPECT_EQ(LoggedLines().size(), 1u);
}

}  // namespace
