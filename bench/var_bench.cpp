// var_bench.cpp: libvar's local paths beside a hand-written baseline.
//
// Every benchmark comes as a pair, "libvar/<path>" and "baseline/<path>",
// run in the same binary on the same variables with the same sequence of
// keys: the baseline is BaselineRegistry (one std::mutex over two
// unordered_maps). The figure that matters is the ratio of the two times in
// one run; absolute times depend on the machine and on whatever else runs.
//
// The paths: reads and writes by name, by id and through a handle (the
// baseline's handle is a pointer to its value, read under its mutex), value
// texts, and the one-shot handshake (a write of 1, then a wait for 1). The
// reads and a write by name also run on eight threads at once, each on its
// own variables, which shows what the locks cost when hosts share them.
//
// Each thread cycles through kKeysPerThread integer variables spread over
// a registry of kVariables, so that a lookup is not always the same hot
// entry. Run with --benchmark_repetitions and
// --benchmark_enable_random_interleaving for medians that drift together.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "baseline_registry.h"
#include "process_stats.h"
#include "var.h"
#include "workload.h"
#include "workspace.h"

namespace bench {
namespace {

constexpr int kVariables = 100'000;
constexpr int kMaxThreads = 8;
constexpr int kKeysPerThread = 512;  // a power of two, for the wrap below
constexpr int kKeyMask = kKeysPerThread - 1;
// Steps through the registry's variables of one kind, co-prime with their
// count, so that the keys of all threads are distinct and scattered.
constexpr int kKeyStride = 7919;
constexpr const char kTextValue[] = "a value text that reads as no number";
constexpr int32_t kHandshakeValue = 1;

// One variable as each side reaches it.
struct Key {
  std::string name;
  int32_t id = 0;
  ipvar *handle = nullptr;
  BaselineValue *baseline = nullptr;
};

// The registries and the keys of every thread, made once before any
// benchmark runs and shared by all; keys[thread][k].
struct Fixture {
  BaselineRegistry baseline;
  std::vector<std::vector<Key>> integer_keys;
  std::vector<std::vector<Key>> text_keys;
};

std::unique_ptr<Fixture> fixture;

// Index of the k-th key of a thread among the variables of one kind.
int KeyIndex(int thread, int k, VariableKind kind) {
  const int of_kind = kVariables / kKindCount;
  const int slot = static_cast<int>((static_cast<int64_t>(thread * kKeysPerThread + k) * kKeyStride) % of_kind);
  return slot * kKindCount + kind;
}

std::vector<std::vector<Key>> MakeKeys(VariableKind kind) {
  std::vector<std::vector<Key>> keys(kMaxThreads, std::vector<Key>(kKeysPerThread));
  for (int thread = 0; thread < kMaxThreads; ++thread) {
    for (int k = 0; k < kKeysPerThread; ++k) {
      Key &key = keys[thread][k];
      key.name = WorkloadRecord(KeyIndex(thread, k, kind)).name;
      key.id = get_var_id(key.name.c_str());
      key.handle = get_ipvar(key.id);
      key.baseline = fixture->baseline.Pointer(fixture->baseline.IdOf(key.name.c_str()));
    }
  }
  return keys;
}

// Starts libvar and fills both registries with the same variables.
bool SetUp() {
  var_init();
  fixture = std::make_unique<Fixture>();
  for (int i = 0; i < kVariables; ++i) {
    var_info record = WorkloadRecord(i);
    if (create_var(&record) != VAR_OK || fixture->baseline.Create(record) != VAR_OK) return false;
  }
  fixture->integer_keys = MakeKeys(kFirstInteger);
  fixture->text_keys = MakeKeys(kText);
  return true;
}

void TearDown() {
  fixture.reset();
  var_deinit();
}

// The next key of this benchmark thread.
class KeyCycle {
 public:
  KeyCycle(const benchmark::State &state, const std::vector<std::vector<Key>> &keys)
      : keys_(keys[state.thread_index() % kMaxThreads]) {}
  const Key &Next() { return keys_[next_++ & kKeyMask]; }

 private:
  const std::vector<Key> &keys_;
  unsigned next_ = 0;
};

// Defines the pair of benchmarks for one path. BODY runs once per
// iteration with `key` (the next Key) and `base` (the baseline) in scope.
#define BENCH_PAIR(PATH, KEYS, LIBVAR_BODY, BASELINE_BODY)      \
  void Libvar_##PATH(benchmark::State &state) {                  \
    KeyCycle cycle(state, fixture->KEYS);                        \
    for (auto _ : state) {                                       \
      const Key &key = cycle.Next();                             \
      LIBVAR_BODY;                                               \
    }                                                            \
    state.SetItemsProcessed(state.iterations());                 \
  }                                                              \
  void Baseline_##PATH(benchmark::State &state) {                \
    KeyCycle cycle(state, fixture->KEYS);                        \
    BaselineRegistry &base = fixture->baseline;                  \
    for (auto _ : state) {                                       \
      const Key &key = cycle.Next();                             \
      BASELINE_BODY;                                             \
    }                                                            \
    state.SetItemsProcessed(state.iterations());                 \
  }

BENCH_PAIR(read_by_name, integer_keys,
           benchmark::DoNotOptimize(get_int_var(key.name.c_str())),
           benchmark::DoNotOptimize(base.GetIntByName(key.name.c_str())))
BENCH_PAIR(read_by_id, integer_keys,
           benchmark::DoNotOptimize(getd_int_var(key.id)),
           benchmark::DoNotOptimize(base.GetIntById(key.id)))
BENCH_PAIR(read_by_handle, integer_keys,
           benchmark::DoNotOptimize(key.handle->geti()),
           benchmark::DoNotOptimize(base.GetIntByPointer(key.baseline)))
BENCH_PAIR(write_by_name, integer_keys,
           benchmark::DoNotOptimize(set_int_var(key.name.c_str(), key.id)),
           benchmark::DoNotOptimize(base.SetIntByName(key.name.c_str(), key.id)))
BENCH_PAIR(write_by_id, integer_keys,
           benchmark::DoNotOptimize(setd_int_var(key.id, key.id)),
           benchmark::DoNotOptimize(base.SetIntById(key.id, key.id)))
BENCH_PAIR(write_by_handle, integer_keys,
           benchmark::DoNotOptimize(key.handle->seti(key.id)),
           benchmark::DoNotOptimize(base.SetIntByPointer(key.baseline, key.id)))

void ReadText(const Key &key) {
  char buffer[VAR_TEXT_SIZE];
  benchmark::DoNotOptimize(get_var(key.name.c_str(), buffer));
  benchmark::DoNotOptimize(buffer);
}
void ReadBaselineText(BaselineRegistry &base, const Key &key) {
  char buffer[VAR_TEXT_SIZE];
  benchmark::DoNotOptimize(base.GetTextByName(key.name.c_str(), buffer));
  benchmark::DoNotOptimize(buffer);
}
BENCH_PAIR(text_read_by_name, text_keys, ReadText(key), ReadBaselineText(base, key))
BENCH_PAIR(text_write_by_name, text_keys,
           benchmark::DoNotOptimize(set_var(key.name.c_str(), kTextValue)),
           benchmark::DoNotOptimize(base.SetTextByName(key.name.c_str(), kTextValue)))

// The handshake as hosts use it: one side raises the flag, the other takes
// it down with a wait that succeeds.
BENCH_PAIR(handshake_by_name, integer_keys,
           set_int_var(key.name.c_str(), kHandshakeValue);
           benchmark::DoNotOptimize(wait_int_var(key.name.c_str(), kHandshakeValue)),
           base.SetIntByName(key.name.c_str(), kHandshakeValue);
           benchmark::DoNotOptimize(base.WaitIntByName(key.name.c_str(), kHandshakeValue)))

#undef BENCH_PAIR

using BenchmarkFunction = void (*)(benchmark::State &);

struct Pair {
  const char *path;
  BenchmarkFunction libvar;
  BenchmarkFunction baseline;
  bool also_threaded;
};

const Pair kPairs[] = {
    {"read_by_name", Libvar_read_by_name, Baseline_read_by_name, true},
    {"read_by_id", Libvar_read_by_id, Baseline_read_by_id, true},
    {"read_by_handle", Libvar_read_by_handle, Baseline_read_by_handle, true},
    {"write_by_name", Libvar_write_by_name, Baseline_write_by_name, true},
    {"write_by_id", Libvar_write_by_id, Baseline_write_by_id, false},
    {"write_by_handle", Libvar_write_by_handle, Baseline_write_by_handle, false},
    {"text_read_by_name", Libvar_text_read_by_name, Baseline_text_read_by_name, false},
    {"text_write_by_name", Libvar_text_write_by_name, Baseline_text_write_by_name, false},
    {"handshake_by_name", Libvar_handshake_by_name, Baseline_handshake_by_name, false},
};

// Wall-clock time per operation, so that eight threads show what they get
// together, not what each one's CPU spends.
void Register(const std::string &name, BenchmarkFunction function, int threads) {
  benchmark::RegisterBenchmark(name.c_str(), function)->Threads(threads)->UseRealTime();
}

void RegisterAll() {
  for (const Pair &pair : kPairs) {
    for (int threads : {1, kMaxThreads}) {
      if (threads > 1 && !pair.also_threaded) continue;
      Register(std::string("libvar/") + pair.path, pair.libvar, threads);
      Register(std::string("baseline/") + pair.path, pair.baseline, threads);
    }
  }
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  // The benchmark needs only errors from the log; a caller's setting wins.
  setenv("LUMBRA_LEVEL", "error", 0);
  bench::Workspace workspace("");
  if (!workspace.ready()) {
    std::fprintf(stderr, "var_bench: cannot make a working directory\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::AddCustomContext("affinity_cpus", std::to_string(bench::AffinityCpuCount()));
  benchmark::AddCustomContext("variables", std::to_string(bench::kVariables));
  if (!bench::SetUp()) {
    std::fprintf(stderr, "var_bench: cannot create the benchmark's variables\n");
    bench::TearDown();
    return 1;
  }
  bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::TearDown();
  return 0;
}
