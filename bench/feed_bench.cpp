// feed_bench.cpp: what the change feed costs a writer.
//
// A handle write with nobody following the feed, against the same write with
// a follower that never reads (recording alone), and with one follower
// draining the feed on another thread. Read the figures as
// ratios within one run. Built against another libvar.so (through
// LD_LIBRARY_PATH), BM_HandleWrite alone runs there too, which compares the
// write path with and without the feed's code: run it with
// --benchmark_filter=BM_HandleWrite$.
//
// Run from any directory: the library works in a temporary directory with
// the log kept to errors and the remote endpoint on a socket file there.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "var.h"

namespace {

constexpr int kVariables = 1000;
constexpr int32_t kDrainBatch = 256;
constexpr int32_t kDrainWaitMs = 10;

// Starts the library with kVariables integers; var_deinit at the end.
class Library {
 public:
  Library() {
    var_init();
    for (int i = 0; i < kVariables; ++i) {
      var_info record = {};
      snprintf(record.name, sizeof record.name, "v%d", i);
      snprintf(record.initval, sizeof record.initval, "%d", i);
      create_var(&record);
    }
  }
  ~Library() { var_deinit(); }
};

// A follower that reads every event, resynchronising when it falls behind.
class Drainer {
 public:
  Drainer() : feed_(var_feed_open()), thread_([this] { Run(); }) {}
  ~Drainer() {
    stop_.store(true);
    thread_.join();
    var_feed_close(feed_);
  }

 private:
  void Run() {
    var_event events[kDrainBatch];
    while (!stop_.load()) {
      var_feed_wait(feed_, kDrainWaitMs);
      if (var_feed_next(feed_, events, kDrainBatch) == VAR_ERR_MISSED) {
        uint64_t seq = 0;
        var_feed_snapshot(feed_, states_.data(), static_cast<int32_t>(states_.size()), &seq);
      }
    }
  }

  var_feed *feed_;
  std::vector<var_state> states_ = std::vector<var_state>(kVariables);
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_HandleWrite(benchmark::State &state) {
  Library library;
  ipvar *handle = get_ipvars("v500");
  int32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ipvar_seti(handle, ++value));
}
BENCHMARK(BM_HandleWrite);

// A follower that never reads: what recording alone costs the writer,
// without a reader's thread touching the journal's lines.
void BM_HandleWriteRecorded(benchmark::State &state) {
  Library library;
  ipvar *handle = get_ipvars("v500");
  int32_t value = 0;
  var_feed *idle = var_feed_open();
  for (auto _ : state) benchmark::DoNotOptimize(ipvar_seti(handle, ++value));
  var_feed_close(idle);
}
BENCHMARK(BM_HandleWriteRecorded);

void BM_HandleWriteFollowed(benchmark::State &state) {
  Library library;
  ipvar *handle = get_ipvars("v500");
  int32_t value = 0;
  Drainer drainer;
  for (auto _ : state) benchmark::DoNotOptimize(ipvar_seti(handle, ++value));
}
BENCHMARK(BM_HandleWriteFollowed);

}  // namespace

int main(int argc, char **argv) {
  char pattern[] = "/tmp/feed-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::filesystem::current_path(pattern);
  setenv("LUMBRA_LEVEL", "error", 0);
  const std::string endpoint = std::string("ipc://") + pattern + "/quillo.ipc";
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 0);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(pattern);
  return 0;
}
