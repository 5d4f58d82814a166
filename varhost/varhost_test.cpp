// varhost_test.cpp: varhost with the real libvar, driven by varctl as a
// user would: serve, change variables, stop with a signal, find them saved;
// and the faults a host must survive: a save that cannot be written, a
// file-size limit, a broken configuration line, a second host on the same
// data or endpoint, a kill -9.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/file_bytes.h"
#include "testing/loopback_port.h"
#include "testing/temp_dir.h"

namespace {

// The pause between two looks at a file in WaitForFileHolding.
constexpr auto kPollStep = std::chrono::milliseconds(50);
// The exit statuses the tests tell apart: 1 when the host never got to serve, 2 when the command
// line was refused, 3 when it served and stopped but its last save failed.
constexpr int kExitCannotServe = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotSaved = 3;

// Each test gets its own temporary directory and endpoint. The tests start hosts one after another
// on that pair, so what a later host knows can only come from the files an earlier one left.
class VarhostTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint_ = FreeLoopbackEndpoint(); }

  // Returns without waiting for the serving line, so a caller must read that line itself, or call
  // Finish when the start is meant to fail.
  std::unique_ptr<Child> Start(std::vector<std::string> extra = {}) {
    return StartIn(dir_.path(), endpoint_, std::move(extra));
  }

  // Takes the directory and the endpoint apart, so that a test can make two hosts collide on one
  // of them while they differ in the other.
  static std::unique_ptr<Child> StartIn(const std::string &workdir, const std::string &endpoint,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VARHOST, "--endpoint", endpoint, "--workdir", workdir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv);
  }

  // Starts varhost and waits for its serving line.
  std::unique_ptr<Child> StartServing(std::vector<std::string> extra = {}) {
    auto host = Start(std::move(extra));
    const std::string line = host->ReadLine();
    // Not an ASSERT, which gtest allows only in functions returning void: when the line is wrong
    // the test is marked failed but still gets the host and goes on.
    EXPECT_EQ(line, "varhost: serving on " + endpoint_) << host->err();
    return host;
  }

  // Runs one varctl command to its end. The arguments follow the endpoint and timeout, so an
  // option for varctl itself, such as --json, goes before the command name.
  Finished Varctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {VARCTL, "--endpoint", endpoint_, "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv);
  }

  // The place used when no configuration names another; the journal lies beside it with ".journal"
  // added.
  std::string VarFile() const { return dir_.path() + "/data/var.dat"; }

  // Waits, bounded by the child guard only, until the file holds text.
  static bool WaitForFileHolding(const std::string &path, const std::string &text) {
    const auto deadline = std::chrono::steady_clock::now() + kProcessGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      // The file may not exist yet, so that is asked before reading. The search runs over raw
      // bytes and so finds a name inside a binary record.
      if (std::filesystem::exists(path) && ReadFileBytes(path).find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    return false;
  }

  TempDir dir_;
  std::string endpoint_;
};

TEST_F(VarhostTest, ServesVarctlAndSavesWhenStopped) {
  auto host = StartServing();
  EXPECT_EQ(Varctl({"create", "speed", "--desc", "the speed", "--init", "7", "--persist"}).out,
            "101\n");
  EXPECT_EQ(Varctl({"set", "speed", "12.5"}).status, 0);
  EXPECT_EQ(Varctl({"get", "speed"}).out, "12.50000000\n");
  const Finished list = Varctl({"--json", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const nlohmann::json listed = nlohmann::json::parse(list.out);
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["variables"][0]["name"], "speed");
  // Created with 7 and then set to 12.5: the set has replaced the initial value too, shown with
  // eight decimals.
  EXPECT_EQ(listed["variables"][0]["initval"], "12.50000000");

  host->Signal(SIGTERM);
  EXPECT_EQ(host->Finish(), 0) << host->err();
  EXPECT_TRUE(std::filesystem::exists(VarFile()));

  // The new host starts before the assignment destroys the old Child, so the old one must already
  // have been waited for with Finish; otherwise it could still hold the data directory and the
  // endpoint.
  host = StartServing();
  EXPECT_EQ(Varctl({"get", "speed"}).out, "12.50000000\n");
  host->Signal(SIGINT);
  EXPECT_EQ(host->Finish(), 0) << host->err();
}

// The eight bytes compared at the end need their length given, since a plain literal would stop at
// the first zero. Low byte first, 0xdb + 0x07 * 256 is 219 + 1792 = 2011.
TEST_F(VarhostTest, AFirstStartWritesAnEmptyFileAndLogsNoError) {
  auto host = StartServing();
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Finish(), 0) << host->err();
  EXPECT_EQ(host->err().find("[error]"), std::string::npos) << host->err();
  // The version (2011) and a count of 0, little-endian.
  EXPECT_EQ(ReadFileBytes(VarFile()), std::string("\xdb\x07\0\0\0\0\0\0", 8));
}

TEST_F(VarhostTest, HangupStopsAndSavesLikeTerminate) {
  auto host = StartServing({"--save-every", "0"});
  ASSERT_EQ(Varctl({"create", "kept", "--init", "5", "--persist"}).status, 0);
  host->Signal(SIGHUP);
  // By default SIGHUP kills a process, which Finish would report as -1, as it does after SIGKILL;
  // a 0 shows that the host caught the signal and stopped in order.
  EXPECT_EQ(host->Finish(), 0) << host->err();
  host = StartServing();
  EXPECT_EQ(Varctl({"get", "kept"}).out, "5\n");
}

// By default a change reaches the journal beside the file within 0.2 s.
TEST_F(VarhostTest, JournalsWithinAMomentByDefaultSoKillLosesNothingOlder) {
  auto host = StartServing();
  ASSERT_EQ(Varctl({"create", "recent", "--init", "42", "--persist"}).status, 0);
  // Killing before the name is in the journal would test only luck. Once written, the bytes belong
  // to the kernel and outlive the process.
  ASSERT_TRUE(WaitForFileHolding(VarFile() + ".journal", "recent")) << host->err();
  host->Signal(SIGKILL);
  EXPECT_EQ(host->Finish(), -1);

  host = StartServing();
  EXPECT_EQ(Varctl({"get", "recent"}).out, "42\n");
}

// A directory in the file's place stops the save even when the tests run as root, whom permission
// bits would not hold back.
TEST_F(VarhostTest, FailedFinalSaveIsRetriedReportedAndExitsNonZero) {
  // A directory where the variable file should be: every save fails.
  std::filesystem::create_directories(VarFile());
  auto host = StartServing({"--save-every", "0"});
  // The creation still succeeds, as the trouble shows only at the save; the exit status is then
  // what tells a caller of the loss.
  ASSERT_EQ(Varctl({"create", "unsaved", "--persist"}).status, 0);
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Finish(), kExitNotSaved);
  EXPECT_NE(host->err().find("trying again"), std::string::npos) << host->err();
  EXPECT_NE(host->err().find("cannot save " + VarFile()), std::string::npos) << host->err();
}

TEST_F(VarhostTest, FileSizeLimitFailsTheSaveInsteadOfKillingTheHost) {
  constexpr int kVariables = 10;  // more than one 1024-byte block of records
  // The limit is set by a shell builtin and inherited through exec. The exec also gives varhost
  // the shell's pid, so the signal and the exit status below are those of varhost. Writing past
  // the limit raises SIGXFSZ, which kills by default; only a host that survives it can see the
  // write fail and exit with 3.
  const std::string command = std::string("ulimit -f 1 && exec ") + VARHOST + " --endpoint " +
                              endpoint_ + " --workdir " + dir_.path() + " --save-every 0";
  Child host({"/bin/sh", "-c", command});
  ASSERT_EQ(host.ReadLine(), "varhost: serving on " + endpoint_) << host.err();
  for (int i = 0; i < kVariables; ++i) {
    ASSERT_EQ(Varctl({"create", "v" + std::to_string(i), "--persist"}).status, 0);
  }
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Finish(), kExitNotSaved) << host.err();
  EXPECT_NE(host.err().find("cannot save"), std::string::npos) << host.err();
}

TEST_F(VarhostTest, BadConfigurationLineCostsOnlyItself) {
  constexpr int kVariables = 5;
  const std::string config = dir_.path() + "/config/sys.ini";
  const std::string elsewhere = dir_.path() + "/elsewhere/vars.dat";
  WriteFileBytes(config, "[var]\npath = " + elsewhere + "\n");
  auto host = StartServing();
  for (int i = 0; i < kVariables; ++i) {
    ASSERT_EQ(Varctl({"create", "v" + std::to_string(i), "--persist"}).status, 0);
  }
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Finish(), 0) << host->err();
  ASSERT_TRUE(std::filesystem::exists(elsewhere));

  WriteFileBytes(config, "[var]\nthis line is broken\npath = " + elsewhere + "\n");
  host = StartServing();
  const Finished list = Varctl({"--json", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(nlohmann::json::parse(list.out)["count"], kVariables);
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Finish(), 0);
  EXPECT_NE(host->err().find("line 2 cannot be parsed"), std::string::npos) << host->err();
  // Neither run fell back to the default place, which would have split the data between two files.
  EXPECT_FALSE(std::filesystem::exists(VarFile()));
}

TEST_F(VarhostTest, RefusesAnEndpointAnotherServerAnswersOn) {
  auto first = StartServing();
  TempDir other_dir;
  // A directory of its own leaves the endpoint as the only thing the two hosts can quarrel over.
  auto second = StartIn(other_dir.path(), endpoint_);
  EXPECT_EQ(second->Finish(), kExitCannotServe);
  // The log says it too, at error level, for any host that embeds libvar.
  EXPECT_NE(second->err().find("[error] File:manage RemoteService::RemoteService(Line:73) "
                               "cannot serve remote calls on " +
                               endpoint_ + ": another process (pid " +
                               std::to_string(first->pid()) + ") serves there."),
            std::string::npos)
      << second->err();
  EXPECT_EQ(Varctl({"ping"}).status, 0);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Finish(), 0);
}

TEST_F(VarhostTest, RefusesADataDirectoryAnotherHostHolds) {
  auto first = StartServing();
  // The reverse case: a free endpoint, so only the shared directory can be the reason for the
  // refusal.
  auto second = StartIn(dir_.path(), FreeLoopbackEndpoint());
  EXPECT_EQ(second->Finish(), kExitCannotServe);
  EXPECT_NE(second->err().find("another varhost (pid " + std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second->err();
  EXPECT_EQ(Varctl({"ping"}).status, 0);
  first->Signal(SIGKILL);  // the lock goes with the process
  // Waits until the process is really gone; a third host started earlier could still meet the
  // lock.
  first->Finish();
  auto third = Start();
  EXPECT_EQ(third->ReadLine(), "varhost: serving on " + endpoint_) << third->err();
}

TEST_F(VarhostTest, IpcPathThatALiveHostAnswersOnIsRefusedAndAStaleOneTaken) {
  const std::string socket_path = dir_.path() + "/host.sock";
  const std::string ipc = "ipc://" + socket_path;
  TempDir first_dir, second_dir;
  auto first = StartIn(first_dir.path(), ipc);
  ASSERT_EQ(first->ReadLine(), "varhost: serving on " + ipc) << first->err();
  auto second = StartIn(second_dir.path(), ipc);
  EXPECT_EQ(second->Finish(), kExitCannotServe);
  EXPECT_NE(second->err().find("another process (pid " + std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second->err();
  // Varctl would ask endpoint_, where nothing serves in this test. The pid in the answer proves
  // that the first host still owns the socket after the second one tried.
  const Finished ping = RunToEnd({VARCTL, "--endpoint", ipc, "--timeout", "20000", "ping"});
  EXPECT_NE(ping.out.find(std::to_string(first->pid())), std::string::npos) << ping.out;

  first->Signal(SIGKILL);  // leaves its socket file behind
  first->Finish();
  // Without the leftover file the third start would show nothing about taking over a stale socket.
  ASSERT_TRUE(std::filesystem::exists(socket_path));
  // The second directory is free again, since the host refused there has exited.
  auto third = StartIn(second_dir.path(), ipc);
  EXPECT_EQ(third->ReadLine(), "varhost: serving on " + ipc) << third->err();
}

// A transport that refuses to serve stops varhost with its own reason, not a
// guess after waiting for an answer that cannot come.
TEST_F(VarhostTest, AnEndpointTheTransportRefusesEndsTheStartWithItsReason) {
  const std::string keys = dir_.path() + "/keys";
  std::filesystem::create_directories(keys);
  ASSERT_EQ(RunToEnd({VARCTL, "keygen", keys + "/host"}).status, 0);
  WriteFileBytes(keys + "/clients.keys", "not a key\n");
  struct Case {
    std::vector<std::string> options;
    std::string reason;
  };
  // The first case listens on all interfaces with no keys given; the second has a good host key
  // but a client list whose first line is no key.
  const Case cases[] = {
      {{"--endpoint", "tcp://0.0.0.0:" + std::to_string(FreeLoopbackPort())}, "without keys"},
      {{"--endpoint", endpoint_, "--secret-key", keys + "/host.key", "--client-keys",
        keys + "/clients.keys"},
       "line 1: not a public key"},
  };
  for (const Case &c : cases) {
    TempDir workdir;
    std::vector<std::string> argv = {VARHOST, "--workdir", workdir.path()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    // Runs until varhost exits by itself, so a host that served after all would not pass.
    const Finished refused = RunToEnd(argv);
    EXPECT_EQ(refused.status, kExitCannotServe) << refused.err;
    EXPECT_NE(refused.err.find(c.reason), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("[error] File:manage RemoteService::RemoteService(Line:73)"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("nothing answers there"), std::string::npos) << refused.err;
  }
}

TEST_F(VarhostTest, WrongStartsExitNonZero) {
  // Neither of these two names a work directory, so the options have to be refused before the host
  // starts work where the tests run.
  EXPECT_EQ(RunToEnd({VARHOST, "--save-every", "-1"}).status, kExitUsage);
  EXPECT_EQ(RunToEnd({VARHOST, "--frobnicate"}).status, kExitUsage);
  const Finished missing =
      RunToEnd({VARHOST, "--endpoint", endpoint_, "--workdir", dir_.path() + "/absent"});
  // The command line is well formed here, so the status is 1 and not 2; the absent directory is
  // reported, not created.
  EXPECT_EQ(missing.status, kExitCannotServe);
  EXPECT_NE(missing.err.find("cannot enter"), std::string::npos) << missing.err;
}

}  // namespace
