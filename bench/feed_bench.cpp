// feed_bench.cpp: what the change feed costs a writer.
//
// A handle write with nobody following the feed, against the same write with
// a follower that never reads (recording alone), and with one follower
// draining the feed on another thread; then a controller's cycle, one write
// to each of 1000 variables through their handles, without and with the
// follower. Read the figures as ratios within one run. Built against
// another libvar.so (through LD_LIBRARY_PATH), BM_HandleWrite alone runs
// there too, which compares the write path with and without the feed's
// code: run it with --benchmark_filter=BM_HandleWrite$.
//
// The writer keeps to the first core of the affinity mask and the follower
// to the second (run under taskset -c A,B), so that the two always stand on
// different cores, as a controller and its follower would. The followed
// runs count the events the follower read and the times it was told it
// missed some, which shows that it kept up.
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

#include "process_stats.h"
#include "var.h"

namespace {

constexpr int kVariables = 1000;
constexpr int32_t kDrainBatch = 256;
constexpr int32_t kDrainWaitMs = 10;

// The cores of the writer and of the follower; -1 when not pinned.
int writer_cpu = -1;
int follower_cpu = -1;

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
    if (thread_.joinable()) thread_.join();
    var_feed_close(feed_);
  }
  // What it read, once stopped; benchmark counters are doubles.
  void Report(benchmark::State &state) {
    stop_.store(true);
    thread_.join();
    state.counters["events_read"] = static_cast<double>(events_read_);
    state.counters["missed"] = static_cast<double>(missed_);
  }

 private:
  void Run() {
    if (follower_cpu >= 0) bench::PinThisThread(follower_cpu);
    var_event events[kDrainBatch];
    while (!stop_.load()) {
      var_feed_wait(feed_, kDrainWaitMs);
      const int32_t read = var_feed_next(feed_, events, kDrainBatch);
      if (read > 0) events_read_ += read;
      if (read == VAR_ERR_MISSED) {
        ++missed_;
        uint64_t seq = 0;
        var_feed_snapshot(feed_, states_.data(), static_cast<int32_t>(states_.size()), &seq);
      }
    }
  }

  var_feed *feed_;
  std::vector<var_state> states_ = std::vector<var_state>(kVariables);
  std::atomic<bool> stop_{false};
  uint64_t events_read_ = 0;
  uint64_t missed_ = 0;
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
  drainer.Report(state);
}
BENCHMARK(BM_HandleWriteFollowed);

// One write to each variable through its handle, as a controller's cycle.
class Cycle {
 public:
  Cycle() {
    for (int i = 0; i < kVariables; ++i) {
      char name[VAR_NAME_SIZE];
      snprintf(name, sizeof name, "v%d", i);
      handles_.push_back(get_ipvars(name));
    }
  }
  void Run() {
    ++value_;
    for (ipvar *handle : handles_) benchmark::DoNotOptimize(ipvar_seti(handle, value_));
  }

 private:
  std::vector<ipvar *> handles_;
  int32_t value_ = 0;
};

void BM_CycleOf1000(benchmark::State &state) {
  Library library;
  Cycle cycle;
  for (auto _ : state) cycle.Run();
}
BENCHMARK(BM_CycleOf1000);

void BM_CycleOf1000Followed(benchmark::State &state) {
  Library library;
  Cycle cycle;
  Drainer drainer;
  for (auto _ : state) cycle.Run();
  drainer.Report(state);
}
BENCHMARK(BM_CycleOf1000Followed);

}  // namespace

int main(int argc, char **argv) {
  char pattern[] = "/tmp/feed-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::filesystem::current_path(pattern);
  setenv("LUMBRA_LEVEL", "error", 0);
  const std::string endpoint = std::string("ipc://") + pattern + "/quillo.ipc";
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 0);

  benchmark::Initialize(&argc, argv);
  const std::vector<int> cpus = bench::AffinityCpus();
  if (cpus.size() >= 2 && bench::PinThisThread(cpus[0])) {
    writer_cpu = cpus[0];
    follower_cpu = cpus[1];
  }
  benchmark::AddCustomContext("affinity_cpus", std::to_string(cpus.size()));
  benchmark::AddCustomContext("writer_cpu", std::to_string(writer_cpu));
  benchmark::AddCustomContext("follower_cpu", std::to_string(follower_cpu));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::current_path("/");
  std::filesystem::remove_all(pattern);
  return 0;
}
