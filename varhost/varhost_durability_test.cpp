// varhost_durability_test.cpp: no acknowledged write lost, with the
// journal, across kills and power cuts of a real varhost under remote
// writers, round after round on one data directory.
//
// Each writer sets its own variables to ever larger values and notes which
// were acknowledged. A round starts the host, first checks every variable
// against what the rounds before it acknowledged, then lets the writers run
// until the host dies: by SIGKILL at a random moment, or by the power-cut
// mode of the file layer (HALVEX_POWER_CUT), which cuts the journal back to
// what its last sync put on disk, with a random part of the rest, and ends
// the process. A value found must be the last one acknowledged or one sent
// after it; and nothing may ever be found damaged. The rounds are bounded
// in number and in time.
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex.h"
#include "quillo_client.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "var.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMostRounds = 300;
constexpr auto kTimeBudget = std::chrono::seconds(30);
constexpr int kLongestLifeMs = 150;
// Appends and syncs before the cut: within the first writes, or well into them.
constexpr int kLatestCut = 400;
constexpr unsigned kSeed = 20261225;
constexpr int kWriters = 4;
constexpr int kVariablesPerWriter = 2;
constexpr int kCallTimeoutMs = 100;
constexpr int kSetupTimeoutMs = 20000;
constexpr char kPowerCutVariable[] = "HALVEX_POWER_CUT";
// "second" promises a change on disk within a second; this much more is
// allowed for a machine busy with other work.
constexpr auto kSecondPromise = std::chrono::seconds(1);
constexpr auto kSlack = std::chrono::seconds(1);
constexpr int kSecondRounds = 3;
// Journal operations of a host under "second" (an append and a sync each
// fifth of a second): the cuts come after some 2.5 to 4 seconds.
constexpr int kSecondCutFirst = 25, kSecondCutLast = 40;

std::string VariableName(int writer, int index) {
  return "w" + std::to_string(writer) + "_" + std::to_string(index);
}

int CallForResult(quillo::Client &client, const quillo::Request &request, int32_t *result) {
  quillo::Reply reply;
  const int rc = client.Call(request, &reply);
  if (rc != QUILLO_OK) return rc;
  if (reply.status() != QUILLO_OK) return reply.status();
  return reply.NextInt(result);
}

// What each variable was sent, in order, and when each send was answered.
class Ledger {
 public:
  void Sent(const std::string &name, int32_t value) {
    const std::lock_guard<std::mutex> hold(mutex_);
    sent_[name].insert(value);
  }
  void Acknowledged(const std::string &name, int32_t value) {
    const std::lock_guard<std::mutex> hold(mutex_);
    acked_[name].push_back({value, Clock::now()});
  }
  // The largest value acknowledged before the moment; 0 when none was.
  int32_t AcknowledgedBefore(const std::string &name, Clock::time_point moment) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    int32_t last = 0;
    const auto found = acked_.find(name);
    if (found == acked_.end()) return last;
    for (const Ack &ack : found->second)
      if (ack.at < moment) last = std::max(last, ack.value);
    return last;
  }
  bool WasSent(const std::string &name, int32_t value) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto found = sent_.find(name);
    return value == 0 || (found != sent_.end() && found->second.count(value) > 0);
  }

 private:
  struct Ack {
    int32_t value;
    Clock::time_point at;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::set<int32_t>> sent_;
  std::map<std::string, std::vector<Ack>> acked_;
};

class DurabilityTest : public ::testing::Test {
 protected:
  std::string Data() const { return dir_.path() + "/data"; }

  // Started with the power cut armed when cut_after is not 0; null when the
  // host died before serving, which only a cut may make it do. The socket
  // lies in the test's own directory, so no other test can take it, and
  // each host takes over the file its killed predecessor left.
  std::unique_ptr<Child> Start(const char *durability, int cut_after, std::string *endpoint) {
    *endpoint = "ipc://" + dir_.path() + "/varhost.sock";
    if (cut_after > 0) {
      const std::string cut = std::to_string(cut_after) + ":" + std::to_string(cut_after * 7919);
      setenv(kPowerCutVariable, cut.c_str(), 1);
    }
    auto host = std::make_unique<Child>(std::vector<std::string>{
        VARHOST, "--endpoint", *endpoint, "--workdir", dir_.path(), "--durability", durability});
    unsetenv(kPowerCutVariable);
    const std::string line = host->ReadLine();
    if (line == "varhost: serving on " + *endpoint) return host;
    EXPECT_GT(cut_after, 0) << line << host->err();
    EXPECT_EQ(host->Finish(), HALVEX_POWER_CUT_STATUS) << host->err();
    return nullptr;
  }

  // Creates what is missing, then checks every value against the ledger:
  // nothing acknowledged before `moment` may be missing. False when the
  // host went down meanwhile (a cut may come at any append).
  bool CreateAndCheck(const std::string &endpoint, Clock::time_point moment) {
    quillo::Client client;
    if (client.Open(endpoint.c_str(), kSetupTimeoutMs) != QUILLO_OK) return false;
    for (int writer = 0; writer < kWriters; ++writer) {
      for (int index = 0; index < kVariablesPerWriter; ++index) {
        const std::string name = VariableName(writer, index);
        quillo::Request create("create_var");
        create.String(name.c_str()).String("").String("0").Int(1);
        int32_t result = 0;
        if (CallForResult(client, create, &result) != QUILLO_OK) return false;
        EXPECT_TRUE(result == VAR_OK || result == VAR_ERR_NAME_EXISTS) << result;
        if (result == VAR_OK) {
          EXPECT_EQ(created_.count(name), 0u) << name << ": an acknowledged creation was lost";
          created_.insert(name);
        }
        quillo::Reply reply;
        if (client.Call(quillo::Request("get_var").String(name.c_str()), &reply) != QUILLO_OK ||
            reply.status() != QUILLO_OK)
          return false;
        std::string text;
        EXPECT_EQ(reply.NextInt(&result), QUILLO_OK);
        EXPECT_EQ(reply.NextString(&text), QUILLO_OK);
        const int32_t found = std::stoi(text);
        const int32_t floor = ledger_.AcknowledgedBefore(name, moment);
        EXPECT_GE(found, floor) << name << ": an acknowledged write was lost";
        EXPECT_TRUE(ledger_.WasSent(name, found)) << name << " holds " << found;
      }
    }
    return true;
  }

  void Write(const std::string &endpoint, int writer, const std::atomic<bool> &stop) {
    quillo::Client client;
    if (client.Open(endpoint.c_str(), kCallTimeoutMs) != QUILLO_OK) return;
    for (int index = 0; !stop.load(); index = (index + 1) % kVariablesPerWriter) {
      const std::string name = VariableName(writer, index);
      const int32_t value = next_value_.fetch_add(1);
      ledger_.Sent(name, value);
      int32_t result = 0;
      if (CallForResult(
              client,
              quillo::Request("set_var").String(name.c_str()).String(std::to_string(value).c_str()),
              &result) == QUILLO_OK &&
          result == VAR_OK)
        ledger_.Acknowledged(name, value);
    }
  }

  // Writers run until the host ends, by itself or by the kill; the moment
  // it was seen gone.
  Clock::time_point RunWritersUntilGone(const std::string &endpoint, Child &host,
                                        int kill_after_ms) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer)
      writers.emplace_back([&, writer] { Write(endpoint, writer, stop); });
    if (kill_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
      host.Signal(SIGKILL);
      EXPECT_EQ(host.Finish(), -1);
    } else {
      EXPECT_EQ(host.Finish(), HALVEX_POWER_CUT_STATUS) << host.err();
    }
    const Clock::time_point gone = Clock::now();
    stop = true;
    for (std::thread &writer : writers) writer.join();
    return gone;
  }

  void ExpectNothingKeptAside() {
    for (const auto &entry : std::filesystem::directory_iterator(Data())) {
      EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
          << entry.path();
    }
  }

  // Rounds of one kind until the bounds; a cut_after of 0 kills instead.
  void Rounds(const char *durability, bool power_cut) {
    std::mt19937 random(kSeed);
    std::uniform_int_distribution<int> life_ms(0, kLongestLifeMs);
    std::uniform_int_distribution<int> cut_after(1, kLatestCut);
    const auto started = Clock::now();
    int rounds = 0;
    for (; rounds < kMostRounds && Clock::now() - started < kTimeBudget; ++rounds) {
      SCOPED_TRACE("round " + std::to_string(rounds));
      std::string endpoint;
      auto host = Start(durability, power_cut ? cut_after(random) : 0, &endpoint);
      if (host == nullptr) continue;
      if (!CreateAndCheck(endpoint, Clock::now())) {
        EXPECT_EQ(host->Finish(), power_cut ? HALVEX_POWER_CUT_STATUS : -1) << host->err();
        continue;
      }
      RunWritersUntilGone(endpoint, *host, power_cut ? -1 : life_ms(random));
      ExpectNothingKeptAside();
      if (HasFailure()) break;
    }
    RecordProperty("rounds", rounds);
    FinalCheck(Clock::now());
  }

  void FinalCheck(Clock::time_point moment) {
    std::string endpoint;
    auto host = Start("always", 0, &endpoint);
    ASSERT_NE(host, nullptr);
    EXPECT_TRUE(CreateAndCheck(endpoint, moment));
    host->Signal(SIGTERM);
    EXPECT_EQ(host->Finish(), 0) << host->err();
  }

  TempDir dir_;
  Ledger ledger_;
  std::set<std::string> created_;
  std::atomic<int32_t> next_value_{1};
};

TEST_F(DurabilityTest, AlwaysLosesNoAcknowledgedWriteAcrossKills) { Rounds("always", false); }

TEST_F(DurabilityTest, AlwaysLosesNoAcknowledgedWriteAcrossPowerCuts) { Rounds("always", true); }

// Under "second" only the last second before the cut may be lost.
TEST_F(DurabilityTest, SecondLosesAtMostTheLastSecondAcrossPowerCuts) {
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> cut_after(kSecondCutFirst, kSecondCutLast);
  Clock::time_point kept_before = Clock::now();
  for (int round = 0; round < kSecondRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string endpoint;
    auto host = Start("second", cut_after(random), &endpoint);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(CreateAndCheck(endpoint, kept_before));
    const Clock::time_point gone = RunWritersUntilGone(endpoint, *host, -1);
    kept_before = gone - kSecondPromise - kSlack;
    ExpectNothingKeptAside();
  }
  FinalCheck(kept_before);
}

// A disk that dies under "always": every peer waiting for its write, and
// every later one, is told QUILLO_ERR_HANDLER with VAR_ERR_FILE; none waits
// unanswered, and reads are served on. The test's disk fails the journal's
// appends only, so a checkpoint may write the journal anew meanwhile: the
// writes it carries are on disk, and are acknowledged.
TEST(DurabilityFailureTest, ADeadDiskAnswersEveryWaitingWriter) {
  constexpr int kPeers = 16, kWritesEach = 20;
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/varhost.sock";
  setenv("HALVEX_DISK_FAIL", "1", 1);
  Child host({VARHOST, "--endpoint", endpoint, "--workdir", dir.path(), "--durability", "always"});
  unsetenv("HALVEX_DISK_FAIL");
  ASSERT_EQ(host.ReadLine(), "varhost: serving on " + endpoint) << host.err();
  {
    quillo::Client client;
    ASSERT_EQ(client.Open(endpoint.c_str(), kSetupTimeoutMs), QUILLO_OK);
    quillo::Reply reply;
    ASSERT_EQ(client.Call(quillo::Request("create_var").String("v").String("").String("0").Int(1),
                          &reply),
              QUILLO_OK);
    EXPECT_EQ(reply.status(), QUILLO_ERR_HANDLER);
    EXPECT_EQ(reply.code(), VAR_ERR_FILE);
  }
  std::atomic<int> failed{0}, acknowledged{0}, other{0};
  // What each answer that was not the expected one said, for the report.
  std::mutex seen_lock;
  std::vector<std::string> seen;
  std::vector<std::thread> peers;
  for (int peer = 0; peer < kPeers; ++peer) {
    peers.emplace_back([&, peer] {
      quillo::Client client;
      if (client.Open(endpoint.c_str(), kSetupTimeoutMs) != QUILLO_OK) {
        other.fetch_add(1);
        return;
      }
      for (int i = 0; i < kWritesEach; ++i) {
        const std::string value = std::to_string(peer * kWritesEach + i);
        quillo::Reply reply;
        const int rc =
            client.Call(quillo::Request("set_var").String("v").String(value.c_str()), &reply);
        const bool told =
            rc == QUILLO_OK && reply.status() == QUILLO_ERR_HANDLER && reply.code() == VAR_ERR_FILE;
        const bool saved = rc == QUILLO_OK && reply.status() == QUILLO_OK;
        (told ? failed : saved ? acknowledged : other).fetch_add(1);
        if (!told) {
          std::lock_guard hold(seen_lock);
          seen.push_back("peer " + std::to_string(peer) + " write " + std::to_string(i) + ": rc " +
                         std::to_string(rc) + " status " + std::to_string(reply.status()) +
                         " code " + std::to_string(reply.code()));
        }
      }
    });
  }
  for (std::thread &peer : peers) peer.join();
  EXPECT_EQ(failed.load() + acknowledged.load(), kPeers * kWritesEach);
  EXPECT_EQ(other.load(), 0) << ::testing::PrintToString(seen);
  EXPECT_GT(failed.load(), 0);
  quillo::Client reader;
  ASSERT_EQ(reader.Open(endpoint.c_str(), kSetupTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  ASSERT_EQ(reader.Call(quillo::Request("get_var").String("v"), &reply), QUILLO_OK);
  EXPECT_EQ(reply.status(), QUILLO_OK);
  host.Signal(SIGTERM);
  host.Finish();
  if (acknowledged.load() > 0) {
    EXPECT_NE(host.err().find("is written anew; changes are durable again"), std::string::npos)
        << acknowledged.load() << " writes were acknowledged with no journal written anew";
  }
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "varhost said:\n%s", host.err().c_str());
}

// A disk that fails one append under "always": the failure sticks, so no
// write is acknowledged whose record, or an earlier one, the failed append
// may have lost, until a checkpoint has written the journal anew; then
// writes are acknowledged again, and the last one survives a SIGKILL.
TEST(DurabilityFailureTest, OneFailedAppendAcknowledgesNothingItMayHaveLost) {
  TempDir dir;
  const std::string endpoint = "ipc://" + dir.path() + "/varhost.sock";
  const std::vector<std::string> command = {VARHOST,    "--endpoint",   endpoint, "--workdir",
                                            dir.path(), "--durability", "always"};
  setenv("HALVEX_DISK_FAIL", "1:1", 1);
  Child host(command);
  unsetenv("HALVEX_DISK_FAIL");
  ASSERT_EQ(host.ReadLine(), "varhost: serving on " + endpoint) << host.err();
  quillo::Client client;
  ASSERT_EQ(client.Open(endpoint.c_str(), kSetupTimeoutMs), QUILLO_OK);
  quillo::Reply reply;
  // The creation's append is the one that fails.
  ASSERT_EQ(
      client.Call(quillo::Request("create_var").String("v").String("").String("0").Int(1), &reply),
      QUILLO_OK);
  EXPECT_EQ(reply.status(), QUILLO_ERR_HANDLER);
  EXPECT_EQ(reply.code(), VAR_ERR_FILE);
  // Writes until the first acknowledged one, which must carry the creation.
  // The mending checkpoint comes with one of the journal's next write-outs,
  // every 0.2 s; the writes go on for as long as a loaded machine may take
  // to get there, pausing after each quick refusal.
  constexpr auto kMendingTime = std::chrono::seconds(30);
  const Clock::time_point started = Clock::now();
  int acknowledged = 0;
  for (int value = 1; acknowledged == 0 && Clock::now() - started < kMendingTime; ++value) {
    ASSERT_EQ(
        client.Call(quillo::Request("set_var").String("v").String(std::to_string(value).c_str()),
                    &reply),
        QUILLO_OK);
    if (reply.status() == QUILLO_OK) {
      acknowledged = value;
    } else {
      ASSERT_EQ(reply.status(), QUILLO_ERR_HANDLER);
      ASSERT_EQ(reply.code(), VAR_ERR_FILE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_NE(acknowledged, 0) << "no checkpoint mended the journal";
  host.Signal(SIGKILL);
  host.Finish();

  Child again(command);
  ASSERT_EQ(again.ReadLine(), "varhost: serving on " + endpoint) << again.err();
  quillo::Client reader;
  ASSERT_EQ(reader.Open(endpoint.c_str(), kSetupTimeoutMs), QUILLO_OK);
  ASSERT_EQ(reader.Call(quillo::Request("get_var").String("v"), &reply), QUILLO_OK);
  ASSERT_EQ(reply.status(), QUILLO_OK);
  int32_t result = 0;
  std::string text;
  EXPECT_EQ(reply.NextInt(&result), QUILLO_OK);
  EXPECT_EQ(result, VAR_OK);
  EXPECT_EQ(reply.NextString(&text), QUILLO_OK);
  EXPECT_EQ(text, std::to_string(acknowledged));
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos)
        << entry.path();
  }
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Finish(), 0) << again.err();
}

}  // namespace
