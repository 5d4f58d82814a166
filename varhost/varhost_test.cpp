// varhost_test.cpp: varhost with the real libvar, driven by varctl as a
// user would: serve, change variables, stop with a signal, find them saved.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/loopback_port.h"
#include "testing/temp_dir.h"

namespace {

constexpr auto kPollStep = std::chrono::milliseconds(50);

class VarhostTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint_ = FreeLoopbackEndpoint(); }

  std::unique_ptr<Child> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {VARHOST, "--endpoint", endpoint_, "--workdir", dir_.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(argv);
  }

  // Starts varhost and waits for its serving line.
  std::unique_ptr<Child> StartServing(std::vector<std::string> extra = {}) {
    auto host = Start(std::move(extra));
    const std::string line = host->ReadLine();
    EXPECT_EQ(line, "varhost: serving on " + endpoint_) << host->err();
    return host;
  }

  Finished Varctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {VARCTL, "--endpoint", endpoint_, "--timeout", "20000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunToEnd(argv);
  }

  std::string VarFile() const { return dir_.path() + "/data/var.dat"; }

  TempDir dir_;
  std::string endpoint_;
};

TEST_F(VarhostTest, ServesVarctlAndSavesWhenStopped) {
  auto host = StartServing();
  EXPECT_EQ(Varctl({"create", "speed", "--desc", "the speed", "--init", "7", "--persist"}).out, "101\n");
  EXPECT_EQ(Varctl({"set", "speed", "12.5"}).status, 0);
  EXPECT_EQ(Varctl({"get", "speed"}).out, "12.50000000\n");
  const Finished list = Varctl({"--json", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const nlohmann::json listed = nlohmann::json::parse(list.out);
  ASSERT_EQ(listed["count"], 1);
  EXPECT_EQ(listed["variables"][0]["name"], "speed");
  EXPECT_EQ(listed["variables"][0]["initval"], "12.50000000");

  host->Signal(SIGTERM);
  EXPECT_EQ(host->Finish(), 0) << host->err();
  EXPECT_TRUE(std::filesystem::exists(VarFile()));

  host = StartServing();
  EXPECT_EQ(Varctl({"get", "speed"}).out, "12.50000000\n");
  host->Signal(SIGINT);
  EXPECT_EQ(host->Finish(), 0) << host->err();
}

TEST_F(VarhostTest, RefusesAnEndpointAnotherServerAnswersOn) {
  auto first = StartServing();
  auto second = Start();
  EXPECT_EQ(second->Finish(), 1);
  EXPECT_NE(second->err().find("another process (pid"), std::string::npos) << second->err();
  EXPECT_EQ(Varctl({"ping"}).status, 0);
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Finish(), 0);
}

TEST_F(VarhostTest, SavesPeriodicallyWhenAsked) {
  auto host = StartServing({"--save-every", "1"});
  ASSERT_EQ(Varctl({"create", "kept", "--persist"}).status, 0);
  // Bounded by the child's guard only; the save itself takes about a second.
  const auto deadline = std::chrono::steady_clock::now() + kProcessGuard;
  while (!std::filesystem::exists(VarFile()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollStep);
  }
  EXPECT_TRUE(std::filesystem::exists(VarFile()));
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Finish(), 0);
}

TEST_F(VarhostTest, WrongStartsExitNonZero) {
  EXPECT_EQ(RunToEnd({VARHOST, "--save-every", "0"}).status, 2);
  EXPECT_EQ(RunToEnd({VARHOST, "--frobnicate"}).status, 2);
  const Finished missing = RunToEnd({VARHOST, "--endpoint", endpoint_, "--workdir", dir_.path() + "/absent"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot enter"), std::string::npos) << missing.err;
}

}  // namespace
