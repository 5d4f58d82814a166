// var_bench.cpp: how libvar's costs grow and compare.
//
// Speeds are meant to be read as ratios within one run, never as absolute
// numbers: the per-variable cost of creating a million variables against
// creating ten thousand (near-linear creation keeps it close to 1), and a
// lookup by name or by id against the direct handle, which skips the lookup.
//
// Run from any directory: the library works in a temporary directory with
// the log kept to errors and the remote endpoint on a socket file there.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "var.h"

namespace {

var_info Record(int i) {
  var_info record = {};
  snprintf(record.name, sizeof record.name, "v%d", i);
  snprintf(record.initval, sizeof record.initval, "%d", i);
  return record;
}

// Starts the library with n variables; var_deinit at the end of the scope.
class Library {
 public:
  explicit Library(int n) {
    var_init();
    for (int i = 0; i < n; ++i) {
      var_info record = Record(i);
      create_var(&record);
    }
  }
  ~Library() { var_deinit(); }
};

void BM_CreatePerVariable(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    var_init();
    for (int i = 0; i < n; ++i) {
      var_info record = Record(i);
      benchmark::DoNotOptimize(create_var(&record));
    }
    state.PauseTiming();
    var_deinit();
    std::filesystem::remove_all("data");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CreatePerVariable)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

constexpr int kVariables = 100'000;

void BM_GetIntByHandle(benchmark::State &state) {
  Library library(kVariables);
  ipvar *handle = get_ipvars("v500");
  for (auto _ : state) benchmark::DoNotOptimize(ipvar_geti(handle));
}
BENCHMARK(BM_GetIntByHandle);

void BM_GetIntByName(benchmark::State &state) {
  Library library(kVariables);
  for (auto _ : state) benchmark::DoNotOptimize(get_int_var("v500"));
}
BENCHMARK(BM_GetIntByName);

void BM_GetIntById(benchmark::State &state) {
  Library library(kVariables);
  const int32_t id = get_var_id("v500");
  for (auto _ : state) benchmark::DoNotOptimize(getd_int_var(id));
}
BENCHMARK(BM_GetIntById);

// Writers on several threads, each on its own variable: they share the one
// value lock, so this shows what that sharing costs against one thread.
void BM_SetIntByNameThreads(benchmark::State &state) {
  static Library *library = nullptr;
  if (state.thread_index() == 0) library = new Library(kVariables);
  const std::string name = "v" + std::to_string(state.thread_index());
  int value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(set_int_var(name.c_str(), ++value));
  if (state.thread_index() == 0) {
    delete library;
    library = nullptr;
  }
}
BENCHMARK(BM_SetIntByNameThreads)->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char **argv) {
  char pattern[] = "/tmp/var-bench-XXXXXX";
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
