// companions_test.cpp: libvar with the real configuration and log libraries,
// found beside libhalvex as installed, with no setting but the working
// directory (and, where the log is read back, LUMBRA_FILE).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "var.h"

namespace {

// Runs the library with its real companions in a fresh directory and judges it by what they leave
// behind: the configuration file, the log and the variable file. Settings that would redirect the
// companions are removed before each test, and each test starts the library itself, so it can
// prepare files or the log first. Log contents are read only after var_deinit.
class CompanionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    std::filesystem::current_path(dir_);
    unsetenv("HALVEX_LIBRARY_PATH");
    unsetenv("ARDENO_CONFIG");
    unsetenv("LUMBRA_LEVEL");
    // Keeps the endpoint inside the test's own directory, so tests running side by side do not
    // meet on one address.
    setenv("QUILLO_ENDPOINT", ("ipc://" + dir_ + "/quillo.ipc").c_str(), 1);
  }
  void TearDown() override {
    // Shuts down while the directory still exists and is current; the process then steps out of it
    // before temp_ removes it.
    var_deinit();
    std::filesystem::current_path("/");
  }

  // Sends the log to a file, read back by Log(). Must precede var_init.
  void LogToFile() { setenv("LUMBRA_FILE", LogPath().c_str(), 1); }
  std::string LogPath() const { return dir_ + "/var.log"; }
  std::string Log() const { return ReadFileBytes(LogPath()); }

  static int32_t Create(const std::string &name, const std::string &desc, int32_t persist = 0) {
    var_info record = {};
    // Copies at most one byte less than the field, so the zeroed record keeps its ending zero and
    // a longer text is cut.
    name.copy(record.name, sizeof record.name - 1);
    desc.copy(record.desc, sizeof record.desc - 1);
    record.persist = persist;
    return create_var(&record);
  }

  TempDir temp_;
  std::string dir_;
};

TEST_F(CompanionsTest, EmbeddedDefaultsLogToStderrAndKeepThePathInTheConfiguration) {
  // Capturing starts before var_init and is read after var_deinit, so messages from start-up and
  // shutdown are included.
  testing::internal::CaptureStderr();
  var_init();
  const std::string moved = dir_ + "/moved/var.dat";
  ASSERT_EQ(var_load(moved.c_str()), VAR_OK);
  var_deinit();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("read var file."), std::string::npos) << logged;
  EXPECT_NE(ReadFileBytes("config/sys.ini").find(moved), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(moved));
}

TEST_F(CompanionsTest, ConfiguredPathIsUsedAtTheNextStart) {
  var_init();
  ASSERT_EQ(Create("speed", "kept", 1), VAR_OK);
  ASSERT_EQ(set_int_var("speed", 42), VAR_OK);
  const std::string moved = dir_ + "/elsewhere/var.dat";
  ASSERT_EQ(var_load(moved.c_str()), VAR_OK);
  var_deinit();
  // The path moved before shutdown, so even a persistent variable leaves no file at the default
  // place.
  EXPECT_FALSE(std::filesystem::exists("data/var.dat"));

  var_init();
  EXPECT_EQ(get_int_var("speed"), 42);
}

TEST_F(CompanionsTest, HandWrittenConfigurationSurvivesAModify) {
  std::filesystem::create_directories("config");
  const std::string original =
      "; plant settings, edited by hand\n"
      "[plant]\n"
      "line = 4   # the fourth line\n"
      "\n"
      "[var]\n"
      "# where the variables live\n"
      "path = " +
      dir_ + "/first.dat\n";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // var_init reads it.
  std::ofstream("config/sys.ini") << original;
  var_init();
  ASSERT_EQ(var_load((dir_ + "/second.dat").c_str()), VAR_OK);
  const std::string now = ReadFileBytes("config/sys.ini");
  for (const char *kept : {"; plant settings, edited by hand\n", "[plant]\n",
                           "line = 4   # the fourth line\n", "# where the variables live\n"})
    EXPECT_NE(now.find(kept), std::string::npos) << kept;
  EXPECT_NE(now.find(dir_ + "/second.dat"), std::string::npos);
  EXPECT_EQ(now.find(dir_ + "/first.dat"), std::string::npos);
}

TEST_F(CompanionsTest, FormatCharactersInTextsAreLoggedLiterally) {
  LogToFile();
  var_init();
  ASSERT_EQ(Create("odd", "%s %n {} {0} %%"), VAR_OK);
  var_deinit();
  // Nothing stands between "val:" and the full stop because Create leaves the initial value empty.
  EXPECT_NE(Log().find("create var name:odd desc:%s %n {} {0} %% val:."), std::string::npos)
      << Log();
}

TEST_F(CompanionsTest, MessagesFromManyThreadsArriveWhole) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  LogToFile();
  var_init();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each name carries its thread's number and each description thirty copies of that thread's
      // letter: thread 3 writes t3_0, t3_1 and so on, with a run of "d".
      for (int i = 0; i < kEach; ++i)
        Create("t" + std::to_string(t) + "_" + std::to_string(i), std::string(30, 'a' + t));
    });
  for (std::thread &thread : threads) thread.join();
  var_deinit();

  // One letter followed by 29 repeats of itself makes up the thirty. The pattern takes one digit
  // and the letters a to h, so it must be widened if kThreads grows past 8.
  const std::regex whole(R"(.*create var name:t([0-9])_[0-9]+ desc:([a-h])\2{29} val:\.$)");
  std::istringstream lines(Log());
  int creates = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("create var") == std::string::npos) continue;
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    // Catches a line joined from two messages: t3 must come with "d", as both give 3.
    EXPECT_EQ(match[1].str()[0] - '0', match[2].str()[0] - 'a') << line;
    ++creates;
  }
  // No message may be lost or doubled: 8 threads with 200 creates each make 1600 lines.
  EXPECT_EQ(creates, kThreads * kEach);
}

}  // namespace
