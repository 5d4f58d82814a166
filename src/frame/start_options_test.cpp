// start_options_test.cpp: var_start and its options: what the setters
// refuse, where the variable file lies with a working directory, the data
// directory's lock, periodic saves and their reports, and a transport that
// cannot take the transport's settings.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "testing/file_bytes.h"
#include "testing/var_test.h"

namespace {

struct OptionsDeleter {
  void operator()(var_options *options) const { var_options_free(options); }
};
using Options = std::unique_ptr<var_options, OptionsDeleter>;

Options NewOptions() { return Options(var_options_new()); }

std::string FilePath() {
  char path[VAR_TEXT_SIZE] = {};
  EXPECT_EQ(var_file_path(path, sizeof path), VAR_OK);
  return path;
}

class StartOptionsTest : public VarTest {};

TEST_F(StartOptionsTest, SettersRefuseMissingObjectsTextsAndPeriods) {
  using TextSetter = int32_t (*)(var_options *, const char *);
  const TextSetter setters[] = {var_options_set_workdir, var_options_set_endpoint,
                                var_options_set_secret_key_file, var_options_set_client_keys_file,
                                var_options_set_ipc_group};
  Options options = NewOptions();
  ASSERT_NE(options, nullptr);
  for (TextSetter set : setters) {
    EXPECT_EQ(set(nullptr, "x"), VAR_ERR_PARAM);
    EXPECT_EQ(set(options.get(), nullptr), VAR_ERR_PARAM);
    EXPECT_EQ(set(options.get(), ""), VAR_ERR_PARAM);
    EXPECT_EQ(set(options.get(), "x"), VAR_OK);
  }
  EXPECT_EQ(var_options_set_allow_insecure(nullptr, 1), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_write_missing_file(nullptr, 1), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_save_interval(nullptr, 10, nullptr, nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_save_interval(options.get(), -1, nullptr, nullptr), VAR_ERR_PARAM);
  var_options_free(nullptr);
}

// With no options var_start places the file as var_init does; a working
// directory moves it there. The path is asked for in a buffer that fits.
TEST_F(StartOptionsTest, TheFileLiesUnderTheWorkingDirectoryGiven) {
  char path[VAR_TEXT_SIZE];
  EXPECT_EQ(var_file_path(path, sizeof path), VAR_ERR_NOT_INIT);
  ASSERT_EQ(var_start(nullptr, nullptr, 0), VAR_OK);
  EXPECT_EQ(FilePath(), DefaultFile());
  EXPECT_EQ(var_file_path(nullptr, sizeof path), VAR_ERR_PARAM);
  EXPECT_EQ(var_file_path(path, static_cast<int32_t>(DefaultFile().size())), VAR_ERR_PARAM);
  var_deinit();

  const std::string elsewhere = dir() + "/elsewhere";
  Options options = NewOptions();
  ASSERT_EQ(var_options_set_workdir(options.get(), elsewhere.c_str()), VAR_OK);
  ASSERT_EQ(var_start(options.get(), nullptr, 0), VAR_OK);
  EXPECT_EQ(FilePath(), elsewhere + "/data/var.dat");
  var_info record = MakeRecord("kept", "", "3", 1);
  ASSERT_EQ(create_var(&record), VAR_OK);
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_TRUE(FileExists(elsewhere + "/data/var.dat"));
  EXPECT_FALSE(FileExists(DefaultFile()));
}

// A missing file is written empty before it is read; a file that is there
// is read as it is, never replaced.
TEST_F(StartOptionsTest, AMissingFileIsWrittenEmptyOnlyWhenAsked) {
  const std::string empty_file("\xdb\x07\0\0\0\0\0\0", 8);  // version 2011, count 0
  Options options = NewOptions();
  ASSERT_EQ(var_options_set_write_missing_file(options.get(), 1), VAR_OK);
  ASSERT_EQ(var_start(options.get(), nullptr, 0), VAR_OK);
  EXPECT_EQ(ReadFileBytes(DefaultFile()), empty_file);
  var_info record = MakeRecord("kept", "", "3", 1);
  ASSERT_EQ(create_var(&record), VAR_OK);
  var_deinit();

  ASSERT_EQ(var_start(options.get(), nullptr, 0), VAR_OK);
  EXPECT_EQ(get_int_var("kept"), 3);
  var_deinit();

  std::filesystem::remove(DefaultFile());
  ASSERT_EQ(var_start(nullptr, nullptr, 0), VAR_OK);
  var_deinit();
  EXPECT_FALSE(FileExists(DefaultFile()));
}

// A lock held through another open file description conflicts as another
// process's would. The refused start leaves the library down; once the lock
// is free the start succeeds, and the lock is held until var_deinit.
TEST_F(StartOptionsTest, ADataDirectoryHeldElsewhereIsRefusedWithTheHoldersPid) {
  std::filesystem::create_directories(dir() + "/data");
  const std::string lock_file = dir() + "/data/varhost.lock";
  const int held = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  ASSERT_EQ(write(held, "4242\n", 5), 5);

  char problem[128];
  EXPECT_EQ(var_start(nullptr, problem, sizeof problem), VAR_ERR_OPEN);
  EXPECT_EQ(std::string(problem), "another varhost (pid 4242) uses " + dir() + "/data");
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_EQ(var_save(), VAR_ERR_NOT_INIT);
  char cut[8];
  EXPECT_EQ(var_start(nullptr, cut, sizeof cut), VAR_ERR_OPEN);
  EXPECT_EQ(std::string(cut), "another");

  close(held);
  ASSERT_EQ(var_start(nullptr, problem, sizeof problem), VAR_OK);
  const int second = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(flock(second, LOCK_EX | LOCK_NB), 0);
  var_deinit();
  EXPECT_EQ(flock(second, LOCK_EX | LOCK_NB), 0);
  close(second);
}

// The page's setters refuse what no page could be served with; the page
// itself is tested with the real libraries (examples/page_host_test.py).
TEST_F(StartOptionsTest, PageSettersRefuseUnknownFlagsAndLimitsOutOfRange) {
  Options options = NewOptions();
  EXPECT_EQ(var_options_set_page(nullptr, "127.0.0.1:0", 0), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_page(options.get(), "", 0), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_page(options.get(), "127.0.0.1:0", 8), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_page(options.get(), "127.0.0.1:0",
                                 VAR_PAGE_WRITE | VAR_PAGE_NETWORK | VAR_PAGE_WITH_KEYS),
            VAR_OK);
  EXPECT_EQ(var_options_set_page_limits(options.get(), 0, 1000), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_page_limits(options.get(), VAR_PAGE_CONNECTIONS_MOST + 1, 1000),
            VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_page_limits(options.get(), 1, 99), VAR_ERR_PARAM);
  EXPECT_EQ(var_options_set_page_limits(options.get(), VAR_PAGE_CONNECTIONS_MOST, 3600000), VAR_OK);
  EXPECT_EQ(var_options_add_page_host(options.get(), ""), VAR_ERR_PARAM);
  for (int i = 0; i < VAR_PAGE_HOSTS_MOST; ++i)
    EXPECT_EQ(var_options_add_page_host(options.get(), "panel.local"), VAR_OK);
  EXPECT_EQ(var_options_add_page_host(options.get(), "one.more"), VAR_ERR_PARAM);
}

// The saving thread saves what changed and reports each periodic save.
TEST_F(StartOptionsTest, PeriodicSavesWriteWhatChangedAndReportEachResult) {
  struct Reports {
    std::atomic<int> saved{0};
    std::atomic<int> failed{0};
  } reports;
  const auto report = [](int32_t result, void *context) {
    auto *seen = static_cast<Reports *>(context);
    (result == VAR_OK ? seen->saved : seen->failed).fetch_add(1);
  };
  Options options = NewOptions();
  ASSERT_EQ(var_options_set_save_interval(options.get(), 5, report, &reports), VAR_OK);
  ASSERT_EQ(var_start(options.get(), nullptr, 0), VAR_OK);
  var_info record = MakeRecord("periodic", "", "7", 1);
  ASSERT_EQ(create_var(&record), VAR_OK);
  for (int rounds = 0; rounds < 4000 && !FileExists(DefaultFile()); ++rounds)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(FileExists(DefaultFile()));
  const int before = reports.saved.load();
  for (int rounds = 0; rounds < 4000 && reports.saved.load() == before; ++rounds)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GT(reports.saved.load(), before);
  EXPECT_EQ(reports.failed.load(), 0);
  var_deinit();
}

// The test double of the remote-call library offers no way to take the
// transport's settings: a start that sets one is refused, and says why.
TEST_F(StartOptionsTest, TransportSettingsTheRemoteLibraryCannotTakeRefuseTheStart) {
  Options options = NewOptions();
  ASSERT_EQ(var_options_set_endpoint(options.get(), "tcp://127.0.0.1:1"), VAR_OK);
  char problem[128];
  EXPECT_EQ(var_start(options.get(), problem, sizeof problem), VAR_ERR_NO_TRANSPORT);
  EXPECT_EQ(std::string(problem), "the remote-call library cannot take the transport's settings");
  EXPECT_EQ(var_save(), VAR_ERR_NOT_INIT);
  EXPECT_EQ(var_start(nullptr, nullptr, 0), VAR_OK);
}

}  // namespace
