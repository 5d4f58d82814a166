// host_fixture.h: what the end-to-end tests share: a real varhost in a
// temporary directory on a loopback port, and varctl runs against it.
#ifndef TESTS_E2E_HOST_FIXTURE_H_
#define TESTS_E2E_HOST_FIXTURE_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/loopback_port.h"
#include "testing/temp_dir.h"

using nlohmann::json;

inline constexpr int kExitOk = 0;
inline constexpr int kExitResult = 1;
inline constexpr int kExitNoAnswer = 3;

class HostFixture : public ::testing::Test {
 protected:
  // The host's log stays on its stderr pipe until it stops; warnings and
  // errors alone keep that small.
  HostFixture() { setenv("LUMBRA_LEVEL", "warning", 1); }

  void SetUp() override { StartHost(); }
  void TearDown() override { StopHost(); }

  // A port that was free a moment ago may be taken by the time the host
  // binds it; a few fresh ports make that race harmless.
  void StartHost() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (StartHostAt(FreeLoopbackEndpoint(), dir_.path())) return;
    }
    FAIL() << "varhost did not start serving";
  }

  // Starts the host serving the directory at the endpoint; false when it
  // did not come up.
  bool StartHostAt(const std::string &endpoint, const std::string &workdir) {
    endpoint_ = endpoint;
    std::vector<std::string> args{VARHOST, "--endpoint", endpoint_, "--workdir", workdir};
    const std::vector<std::string> extra = HostOptions();
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<Child>(args);
    if (host_->ReadLine() == "varhost: serving on " + endpoint_) return true;
    StopHost();
    return false;
  }

  // What a fixture adds to the host's command line (keys, say).
  virtual std::vector<std::string> HostOptions() const { return {}; }

  // The host's exit status; its stderr goes to *log.
  int StopHost(std::string *log = nullptr) {
    if (host_ == nullptr) return -1;
    host_->Signal(SIGTERM);
    const int status = host_->Finish();
    if (log != nullptr) *log = host_->err();
    host_.reset();
    return status;
  }

  void RestartHost() {
    ASSERT_EQ(StopHost(), 0);
    StartHost();
  }

  // varctl against the host; a keyed fixture adds its keys.
  virtual Finished Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {VARCTL, "--endpoint", endpoint_});
    return RunToEnd(args);
  }

  // The --json answer of a call that must succeed.
  json Ok(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const Finished done = Ctl(args);
    EXPECT_EQ(done.status, kExitOk) << done.out << done.err;
    return json::parse(done.out, nullptr, false);
  }

  // The error of a call that must fail with a result code.
  json Refused(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    const Finished done = Ctl(args);
    EXPECT_EQ(done.status, kExitResult) << done.out << done.err;
    const json answer = json::parse(done.out, nullptr, false);
    return answer.is_object() ? answer.value("error", json()) : json();
  }

  std::string Value(const std::string &name) { return Ok({"get", name}).value("value", "?"); }

  TempDir dir_;
  std::string endpoint_;
  std::unique_ptr<Child> host_;
};

#endif  // TESTS_E2E_HOST_FIXTURE_H_
