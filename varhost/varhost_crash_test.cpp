// varhost_crash_test.cpp: varhost without its journal (--durability off)
// killed with SIGKILL at random moments while remote writers change its
// variables and it saves every few milliseconds, round after round on one
// data directory. varhost_durability_test.cpp does the same with the journal.
//
// After every kill the variable file must read whole (its version, its
// count and exactly that many records), hold only our variables, and give
// each a value that some writer sent. Once a save has made the file, every
// later round must find it. The rounds are bounded in number and in time,
// so the test ends in time on a slow or busy machine; what it asserts does
// not depend on when the kills land.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillo_client.h"
#include "testing/child_process.h"
#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "var.h"

namespace {

constexpr int kMostRounds = 300;
constexpr auto kTimeBudget = std::chrono::seconds(60);
constexpr int kLongestLifeMs = 150;
constexpr unsigned kSeed = 20261224;
constexpr char kSavePeriodSeconds[] = "0.01";
constexpr int kWriters = 2;
constexpr int kVariablesPerWriter = 2;
// Short, so that a writer whose call died with the host moves on quickly;
// a call that misses it is simply not acknowledged.
constexpr int kCallTimeoutMs = 100;
constexpr int kSetupTimeoutMs = 20000;
constexpr int32_t kInitialValue = 0;

constexpr int32_t kFileVersion = 2011;
constexpr std::size_t kHeaderSize = 2 * sizeof(int32_t);
constexpr std::size_t kRecordSize = sizeof(var_info);

int32_t LittleEndianInt(const std::string &bytes, std::size_t at) {
  return quillo::DecodeInt(reinterpret_cast<const unsigned char *>(bytes.data() + at));
}

std::string VariableName(int writer, int index) {
  return "w" + std::to_string(writer) + "_" + std::to_string(index);
}

// Every value any writer sent to each variable, acknowledged or not.
class SentValues {
 public:
  void Add(const std::string &name, int32_t value) {
    const std::lock_guard<std::mutex> hold(mutex_);
    sent_[name].insert(value);
  }
  bool Has(const std::string &name, int32_t value) const {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto found = sent_.find(name);
    return found != sent_.end() && found->second.count(value) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::set<int32_t>> sent_;
};

// Calls one procedure whose reply is a result code; QUILLO_OK and the code,
// or why no reply came.
int CallForResult(quillo::Client &client, const quillo::Request &request, int32_t *result) {
  quillo::Reply reply;
  const int rc = client.Call(request, &reply);
  if (rc != QUILLO_OK) return rc;
  if (reply.status() != QUILLO_OK) return reply.status();
  return reply.NextInt(result);
}

class CrashTest : public ::testing::Test {
 protected:
  std::string VarFile() const { return dir_.path() + "/data/var.dat"; }
  // A socket in the test's own directory: a loopback port picked as free
  // may be taken by a parallel test before the host binds it. Each host
  // takes over the file its killed predecessor left.
  std::string Endpoint() const { return "ipc://" + dir_.path() + "/varhost.sock"; }

  std::unique_ptr<Child> StartServing(const std::string &endpoint) {
    auto host = std::make_unique<Child>(
        std::vector<std::string>{VARHOST, "--endpoint", endpoint, "--workdir", dir_.path(),
                                 "--durability", "off", "--save-every", kSavePeriodSeconds});
    EXPECT_EQ(host->ReadLine(), "varhost: serving on " + endpoint) << host->err();
    return host;
  }

  // Creates the variables that an earlier round did not get saved.
  void EnsureVariables(const std::string &endpoint) {
    quillo::Client client;
    ASSERT_EQ(client.Open(endpoint.c_str(), kSetupTimeoutMs), QUILLO_OK);
    for (int writer = 0; writer < kWriters; ++writer) {
      for (int index = 0; index < kVariablesPerWriter; ++index) {
        quillo::Request create("create_var");
        create.String(VariableName(writer, index).c_str()).String("").String("0").Int(1);
        int32_t result = 0;
        ASSERT_EQ(CallForResult(client, create, &result), QUILLO_OK);
        ASSERT_TRUE(result == VAR_OK || result == VAR_ERR_NAME_EXISTS) << result;
      }
    }
  }

  // Sets its own variables to ever new values until told to stop.
  void Write(const std::string &endpoint, int writer, const std::atomic<bool> &stop) {
    quillo::Client client;
    if (client.Open(endpoint.c_str(), kCallTimeoutMs) != QUILLO_OK) return;
    for (int index = 0; !stop.load(); index = (index + 1) % kVariablesPerWriter) {
      const std::string name = VariableName(writer, index);
      const int32_t value = next_value_.fetch_add(1);
      sent_.Add(name, value);
      int32_t result = 0;
      CallForResult(
          client,
          quillo::Request("set_var").String(name.c_str()).String(std::to_string(value).c_str()),
          &result);
    }
  }

  // The file as it is now must be one whole save of the registry.
  void CheckFileIsWhole() {
    const std::string bytes = ReadFileBytes(VarFile());
    ASSERT_GE(bytes.size(), kHeaderSize);
    ASSERT_EQ(LittleEndianInt(bytes, 0), kFileVersion);
    const int32_t count = LittleEndianInt(bytes, sizeof(int32_t));
    ASSERT_GE(count, 0);
    ASSERT_LE(count, kWriters * kVariablesPerWriter);
    ASSERT_EQ(bytes.size(), kHeaderSize + static_cast<std::size_t>(count) * kRecordSize);
    for (int32_t i = 0; i < count; ++i) {
      var_info record;
      std::memcpy(&record, bytes.data() + kHeaderSize + i * kRecordSize, kRecordSize);
      const std::string name(record.name, strnlen(record.name, sizeof record.name));
      const std::string initval(record.initval, strnlen(record.initval, sizeof record.initval));
      char *end = nullptr;
      const long value = std::strtol(initval.c_str(), &end, 10);
      ASSERT_TRUE(!initval.empty() && *end == '\0') << name << " holds " << initval;
      EXPECT_TRUE(value == kInitialValue || sent_.Has(name, static_cast<int32_t>(value)))
          << name << " holds " << value << ", which no writer sent";
    }
  }

  TempDir dir_;
  SentValues sent_;
  std::atomic<int32_t> next_value_{1};
};

TEST_F(CrashTest, FileStaysWholeAndTrueAcrossKillsUnderWriters) {
  std::mt19937 random(kSeed);
  std::uniform_int_distribution<int> life_ms(0, kLongestLifeMs);
  const auto started = std::chrono::steady_clock::now();
  bool saved_once = false;
  int rounds = 0;
  for (; rounds < kMostRounds && std::chrono::steady_clock::now() - started < kTimeBudget;
       ++rounds) {
    const std::string endpoint = Endpoint();
    auto host = StartServing(endpoint);
    ASSERT_NO_FATAL_FAILURE(EnsureVariables(endpoint));
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      writers.emplace_back([&, writer] { Write(endpoint, writer, stop); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(life_ms(random)));
    host->Signal(SIGKILL);
    EXPECT_EQ(host->Finish(), -1);
    stop = true;
    for (std::thread &writer : writers) writer.join();

    const bool exists = std::filesystem::exists(VarFile());
    ASSERT_TRUE(exists || !saved_once) << "round " << rounds << " lost the file";
    if (exists) {
      saved_once = true;
      ASSERT_NO_FATAL_FAILURE(CheckFileIsWhole()) << "round " << rounds;
    }
  }
  RecordProperty("rounds", rounds);

  // A clean stop at the end saves every variable.
  const std::string endpoint = Endpoint();
  auto host = StartServing(endpoint);
  ASSERT_NO_FATAL_FAILURE(EnsureVariables(endpoint));
  host->Signal(SIGTERM);
  ASSERT_EQ(host->Finish(), 0) << host->err();
  ASSERT_NO_FATAL_FAILURE(CheckFileIsWhole());
  EXPECT_EQ(LittleEndianInt(ReadFileBytes(VarFile()), sizeof(int32_t)),
            kWriters * kVariablesPerWriter);
}

}  // namespace
