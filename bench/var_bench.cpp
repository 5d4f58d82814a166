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

// The keys of every thread: keys[thread][k].
using KeySet = std::vector<std::vector<Key>>;

// The registries and the keys, made once before any benchmark runs and
// shared by all.
struct Fixture {
  BaselineRegistry baseline;
  KeySet integer_keys;
  KeySet text_keys;
};

std::unique_ptr<Fixture> fixture;

// Index of the k-th key of a thread among the variables of one kind.
int KeyIndex(int thread, int k, VariableKind kind) {
  const int of_kind = kVariables / kKindCount;
  const int slot =
      static_cast<int>((static_cast<int64_t>(thread * kKeysPerThread + k) * kKeyStride) % of_kind);
  return slot * kKindCount + kind;
}

KeySet MakeKeys(VariableKind kind) {
  KeySet keys(kMaxThreads, std::vector<Key>(kKeysPerThread));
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
  KeyCycle(const benchmark::State &state, const KeySet &keys)
      : keys_(keys[state.thread_index() % kMaxThreads]) {}
  const Key &Next() { return keys_[next_++ & kKeyMask]; }

 private:
  const std::vector<Key> &keys_;
  unsigned next_ = 0;
};

// The loop both sides share; op is inlined, so that the loop adds the same
// small cost to each.
template <typename Op>
void Loop(benchmark::State &state, const KeySet &keys, Op op) {
  KeyCycle cycle(state, keys);
  for (auto _ : state) op(cycle.Next());
  state.SetItemsProcessed(state.iterations());
}

const KeySet &KeysOf(VariableKind kind) {
  return kind == kText ? fixture->text_keys : fixture->integer_keys;
}

// Registers "libvar/<path>" and "baseline/<path>" on one thread and, when
// threaded, on kMaxThreads. Wall-clock time per operation, so that eight
// threads show what they get together, not what each one's CPU spends.
template <typename LibvarOp, typename BaselineOp>
void RegisterPair(const std::string &path, VariableKind kind, bool threaded, LibvarOp libvar,
                  BaselineOp baseline) {
  for (int threads : {1, kMaxThreads}) {
    if (threads > 1 && !threaded) continue;
    benchmark::RegisterBenchmark(
        ("libvar/" + path).c_str(),
        [=](benchmark::State &state) { Loop(state, KeysOf(kind), libvar); })
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("baseline/" + path).c_str(),
                                 [=](benchmark::State &state) {
                                   BaselineRegistry &base = fixture->baseline;
                                   Loop(state, KeysOf(kind),
                                        [&](const Key &key) { baseline(base, key); });
                                 })
        ->Threads(threads)
        ->UseRealTime();
  }
}

template <typename T>
void Keep(T &&value) {
  benchmark::DoNotOptimize(value);
}

void RegisterAll() {
  using Base = BaselineRegistry;
  constexpr bool kThreaded = true;
  constexpr bool kSingle = false;
  RegisterPair(
      "read_by_name", kFirstInteger, kThreaded,
      [](const Key &k) { Keep(get_int_var(k.name.c_str())); },
      [](Base &b, const Key &k) { Keep(b.GetIntByName(k.name.c_str())); });
  RegisterPair(
      "read_by_id", kFirstInteger, kThreaded, [](const Key &k) { Keep(getd_int_var(k.id)); },
      [](Base &b, const Key &k) { Keep(b.GetIntById(k.id)); });
  RegisterPair(
      "read_by_handle", kFirstInteger, kThreaded, [](const Key &k) { Keep(k.handle->geti()); },
      [](Base &b, const Key &k) { Keep(b.GetIntByPointer(k.baseline)); });
  RegisterPair(
      "write_by_name", kFirstInteger, kThreaded,
      [](const Key &k) { Keep(set_int_var(k.name.c_str(), k.id)); },
      [](Base &b, const Key &k) { Keep(b.SetIntByName(k.name.c_str(), k.id)); });
  RegisterPair(
      "write_by_id", kFirstInteger, kSingle, [](const Key &k) { Keep(setd_int_var(k.id, k.id)); },
      [](Base &b, const Key &k) { Keep(b.SetIntById(k.id, k.id)); });
  RegisterPair(
      "write_by_handle", kFirstInteger, kSingle, [](const Key &k) { Keep(k.handle->seti(k.id)); },
      [](Base &b, const Key &k) { Keep(b.SetIntByPointer(k.baseline, k.id)); });
  RegisterPair(
      "text_read_by_name", kText, kSingle,
      [](const Key &k) {
        char buffer[VAR_TEXT_SIZE];
        Keep(get_var(k.name.c_str(), buffer));
        benchmark::ClobberMemory();
      },
      [](Base &b, const Key &k) {
        char buffer[VAR_TEXT_SIZE];
        Keep(b.GetTextByName(k.name.c_str(), buffer));
        benchmark::ClobberMemory();
      });
  RegisterPair(
      "text_write_by_name", kText, kSingle,
      [](const Key &k) { Keep(set_var(k.name.c_str(), kTextValue)); },
      [](Base &b, const Key &k) { Keep(b.SetTextByName(k.name.c_str(), kTextValue)); });
  // The handshake as hosts use it: one side raises the flag, the other
  // takes it down with a wait that succeeds.
  RegisterPair(
      "handshake_by_name", kFirstInteger, kSingle,
      [](const Key &k) {
        set_int_var(k.name.c_str(), kHandshakeValue);
        Keep(wait_int_var(k.name.c_str(), kHandshakeValue));
      },
      [](Base &b, const Key &k) {
        b.SetIntByName(k.name.c_str(), kHandshakeValue);
        Keep(b.WaitIntByName(k.name.c_str(), kHandshakeValue));
      });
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
