// procedure_stats.cpp: the wrappers, one per slot, and their histograms.
//
// The remote-call library takes a bare function per procedure, so each slot
// of the table has a wrapper of its own, made from a template. Counters are
// relaxed atomics: they are figures, not synchronisation.
#include "remote/procedure_stats.h"

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "frame/companions.h"
#include "frame/library_state.h"
#include "journal/journal.h"
#include "journal/sync.h"
#include "var.h"

namespace {

// More than the procedures there are, eleven and the extensions.
constexpr size_t kSlots = 32;
// Values below this many microseconds have a bucket each; above, each power
// of two has kSubBuckets.
constexpr uint64_t kLinearLimit = 16;
constexpr int kSubBucketBits = 2;
constexpr uint64_t kSubBuckets = uint64_t{1} << kSubBucketBits;
constexpr int kLinearBits = 4;  // log2(kLinearLimit)
constexpr size_t kBuckets = kLinearLimit + (64 - kLinearBits) * kSubBuckets;
constexpr double kMedian = 0.5, kTail = 0.99;

size_t BucketOf(uint64_t micros) {
  if (micros < kLinearLimit) return static_cast<size_t>(micros);
  const int exponent = std::bit_width(micros) - 1;
  const uint64_t sub = (micros >> (exponent - kSubBucketBits)) & (kSubBuckets - 1);
  return kLinearLimit + (exponent - kLinearBits) * kSubBuckets + sub;
}

uint64_t UpperBoundOf(size_t bucket) {
  if (bucket < kLinearLimit) return bucket;
  const size_t above = bucket - kLinearLimit;
  const int exponent = static_cast<int>(above / kSubBuckets) + kLinearBits;
  const uint64_t sub = above % kSubBuckets;
  const uint64_t step = uint64_t{1} << (exponent - kSubBucketBits);
  return (uint64_t{1} << exponent) + (sub + 1) * step - 1;
}

struct Slot {
  const char *name = nullptr;
  quillo_handler handler = nullptr;
  bool writes = true;
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> errors{0};
  std::array<std::atomic<uint64_t>, kBuckets> buckets{};

  void Clear() {
    calls.store(0);
    errors.store(0);
    for (auto &bucket : buckets) bucket.store(0);
  }

  uint64_t Percentile(double fraction, uint64_t total) const {
    const uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (size_t bucket = 0; bucket < kBuckets; ++bucket) {
      seen += buckets[bucket].load(std::memory_order_relaxed);
      if (seen >= rank) return UpperBoundOf(bucket);
    }
    return UpperBoundOf(kBuckets - 1);
  }
};

// Written only inside var_init, while no request runs.
std::array<Slot, kSlots> slots;
size_t used = 0;

// The first result noted during the running call, per worker thread.
thread_local bool result_noted = false;
thread_local int32_t noted_result = 0;

using Clock = std::chrono::steady_clock;

// The bucket before the count, so that a reader who sees the count sees at
// least as many bucketed calls.
void Record(Slot &slot, Clock::time_point start, bool failed) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  slot.buckets[BucketOf(static_cast<uint64_t>(micros))].fetch_add(1, std::memory_order_relaxed);
  if (failed) slot.errors.fetch_add(1, std::memory_order_relaxed);
  slot.calls.fetch_add(1, std::memory_order_release);
}

// A write whose answer the remote-call library holds until the journal
// tells that its records are on disk; counted then, with the wait.
class DeferredWrite final : public DurableWaiter {
 public:
  DeferredWrite(Slot &slot, Clock::time_point start, bool failed, void *token)
      : slot_(slot), start_(start), failed_(failed), token_(token) {}

  void Durable(bool on_disk) override {
    Record(slot_, start_, failed_ || !on_disk);
    companions.remote.quillo_answer(token_, on_disk ? 0 : VAR_ERR_FILE);
    delete this;
  }

 private:
  Slot &slot_;
  const Clock::time_point start_;
  const bool failed_;
  void *const token_;
};

// A write is answered once it is as durable as the setting asks
// (journal/sync.h). While its records wait for the disk, the serving thread
// goes on with other requests when the remote-call library can answer
// later; an older one without quillo_defer, or one at its bound, waits here.
// The scope keeps var_deinit from taking the journal away meanwhile: the
// journal tells every waiter before it closes.
int RunWriting(Slot &slot, void *context, Clock::time_point start, bool *deferred) {
  RequestScope request;
  const int refusal = slot.handler(context);
  if (refusal != 0 || !request.entered() || !WriteAwaitsDisk()) return refusal;
  const RemoteLibrary &remote = companions.remote;
  void *token = remote.quillo_defer != nullptr && remote.quillo_answer != nullptr
                    ? remote.quillo_defer(context)
                    : nullptr;
  if (token == nullptr) return AnswerWhenDurable();
  *deferred = true;
  auto *write = new DeferredWrite(slot, start, result_noted && noted_result < 0, token);
  if (!AnswerLaterWhenDurable(write)) write->Durable(AnswerWhenDurable() == 0);
  return QUILLO_DEFERRED;
}

int RunCounted(size_t index, void *context) {
  Slot &slot = slots[index];
  result_noted = false;
  const auto start = Clock::now();
  bool deferred = false;
  const int refusal =
      slot.writes ? RunWriting(slot, context, start, &deferred) : slot.handler(context);
  // A read that answers later (a held subscribe) is counted as it is handed over.
  const bool failed =
      (refusal != 0 && refusal != QUILLO_DEFERRED) || (result_noted && noted_result < 0);
  if (!deferred) Record(slot, start, failed);
  return refusal;
}

template <size_t Index>
int Counted(void *context) {
  return RunCounted(Index, context);
}

template <size_t... Indices>
constexpr std::array<quillo_handler, kSlots> MakeWrappers(std::index_sequence<Indices...>) {
  return {Counted<Indices>...};
}

constexpr std::array<quillo_handler, kSlots> kWrappers =
    MakeWrappers(std::make_index_sequence<kSlots>{});

}  // namespace

void ResetProcedures() {
  for (Slot &slot : slots) slot.Clear();
  used = 0;
}

// Through quillo_register, which tells the server's access control whether
// the procedure only reads; a remote-call library without it registers
// everything as writing, which is what proxy_regist_fun means.
bool RegisterProcedures(const Procedure *procedures, size_t count) {
  const RemoteLibrary &remote = companions.remote;
  if (remote.quillo_register == nullptr && remote.proxy_regist_fun == nullptr) return true;
  bool serving = true;
  for (size_t i = 0; i < count && used < kSlots; ++i, ++used) {
    Slot &slot = slots[used];
    slot.name = procedures[i].name;
    slot.handler = procedures[i].handler;
    slot.writes = procedures[i].writes;
    const int result = remote.quillo_register != nullptr
                           ? remote.quillo_register(slot.name, kWrappers[used],
                                                    slot.writes ? QUILLO_WRITES : QUILLO_READS)
                           : remote.proxy_regist_fun(slot.name, kWrappers[used]);
    serving &= result == 0;
  }
  return serving;
}

bool ProcedureWrites(const char *name) {
  for (size_t i = 0; i < used; ++i)
    if (strcmp(slots[i].name, name) == 0) return slots[i].writes;
  return true;
}

std::vector<ProcedureFigures> ProcedureStatistics() {
  std::vector<ProcedureFigures> figures;
  for (size_t i = 0; i < used; ++i) {
    const Slot &slot = slots[i];
    const uint64_t calls = slot.calls.load(std::memory_order_acquire);
    figures.push_back({slot.name, calls, slot.errors.load(std::memory_order_relaxed),
                       calls != 0 ? slot.Percentile(kMedian, calls) : 0,
                       calls != 0 ? slot.Percentile(kTail, calls) : 0});
  }
  return figures;
}

void NoteResult(int32_t result) {
  if (result_noted) return;
  result_noted = true;
  noted_result = result;
}
