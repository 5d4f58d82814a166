// change_feed.cpp: numbering, the ring, followers and waiting.
#include "feed/change_feed.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <random>
#include <thread>

#include "halvex.h"
#include "model/cpvar.h"

std::atomic<ChangeFeed *> ChangeFeed::current_{nullptr};

namespace {

// A fresh epoch for each start-up; never zero, so zero can mean "none yet".
uint64_t FreshEpoch() {
  std::random_device source;
  uint64_t epoch = 0;
  while (epoch == 0) epoch = (uint64_t{source()} << 32) ^ source();
  return epoch;
}

constexpr int kLooksBeforeSleep = 64;

// Waiting for another thread's few stores: spin briefly, then yield, in case
// its thread was preempted.
class Pause {
 public:
  void operator()() {
    if (++spins_ > kSpinsBeforeYield) std::this_thread::yield();
  }

 private:
  static constexpr int kSpinsBeforeYield = 64;
  int spins_ = 0;
};

int32_t KindOf(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kWritten: return VAR_CHANGE_WRITE;
    case ChangeKind::kWaited: return VAR_CHANGE_WAIT;
    case ChangeKind::kCreated: return VAR_CHANGE_CREATE;
    case ChangeKind::kLocked: return VAR_CHANGE_LOCK;
    case ChangeKind::kUnlocked: return VAR_CHANGE_UNLOCK;
    case ChangeKind::kUpdated: break;
  }
  return VAR_CHANGE_UPDATE;
}

void CopyText(char *field, size_t size, const char *text) {
  comm_strncpy(field, text != nullptr ? text : "", static_cast<int>(size), 0);
  field[size - 1] = '\0';
}

}  // namespace

ChangeFeed::ChangeFeed(size_t capacity, uint64_t epoch)
    : epoch_(epoch), capacity_(std::clamp(capacity, kMinCapacity, kMaxCapacity)) {}

void ChangeFeed::Start(size_t capacity) {
  if (current_.load() != nullptr) return;
  current_.store(new (std::nothrow) ChangeFeed(capacity, FreshEpoch()));
}

void ChangeFeed::Finish() { delete current_.exchange(nullptr); }

// A later number's writer may have reserved this slot's next turn before
// the writer of an earlier turn got to it; the earlier event is then given
// up, and its followers are told they missed it. A writer of an earlier turn
// still storing is waited for: it holds the slot for a few stores only.
// The claim acquires, so the words stored after it come after the earlier
// turn's words; the release fence orders the claim's stamp before them.
bool ChangeFeed::Claim(Slot &slot, uint64_t seq) {
  uint64_t seen = slot.stamp.load(std::memory_order_relaxed);
  for (Pause pause;; pause()) {
    if (seen > Filling(seq)) return false;
    if (seen % 2 == 0 &&
        slot.stamp.compare_exchange_weak(seen, Filling(seq), std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
      std::atomic_thread_fence(std::memory_order_release);
      return true;
    }
    seen = slot.stamp.load(std::memory_order_relaxed);
  }
}

// Only the words up to the value's terminator are stored: most values are
// short, and each word less is less of the ring a writer touches. The stamp
// is released last, so a reader who loads it has every word before it.
void ChangeFeed::Store(Slot &slot, const var_event &event) {
  const size_t bytes = offsetof(var_event, value) + strlen(event.value) + 1;
  const size_t used = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  uint64_t words[kEventWords];
  memcpy(words, &event, used * sizeof(uint64_t));
  slot.used.store(used, std::memory_order_relaxed);
  for (size_t i = 0; i < used; ++i) slot.words[i].store(words[i], std::memory_order_relaxed);
  slot.stamp.store(Filled(event.seq), std::memory_order_release);
}

// The acquire fence between the copy and the second look at the stamp makes
// any word of a later writer that the copy saw also show its claim there.
ChangeFeed::SlotRead ChangeFeed::Load(uint64_t seq, var_event *event) const {
  const Slot &slot = ring_[seq % capacity_];
  const uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
  if (stamp != Filled(seq)) return stamp > Filled(seq) ? SlotRead::kGone : SlotRead::kComing;
  uint64_t words[kEventWords] = {};
  const size_t used = std::min<uint64_t>(slot.used.load(std::memory_order_relaxed), kEventWords);
  for (size_t i = 0; i < used; ++i) words[i] = slot.words[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.stamp.load(std::memory_order_relaxed) != Filled(seq)) return SlotRead::kGone;
  memcpy(event, words, sizeof words);
  // The stored words end inside the value; its terminator is among them.
  event->name[sizeof event->name - 1] = '\0';
  event->value[sizeof event->value - 1] = '\0';
  return SlotRead::kWhole;
}

// The ring is made before the feed is listened to, and kept to the end, so a
// writer that reaches the feed finds it made unless memory ran out.
void ChangeFeed::Record(int32_t kind, int32_t id, int32_t type, const char *value,
                        const char *name) {
  if (!ready_.load(std::memory_order_acquire)) return;
  var_event event;
  event.seq = sequence_.fetch_add(1, std::memory_order_seq_cst) + 1;
  Slot &slot = ring_[event.seq % capacity_];
  if (!Claim(slot, event.seq)) return;
  event.id = id;
  event.kind = kind;
  event.type = type;
  memset(event.name, 0, sizeof event.name);
  CopyText(event.name, sizeof event.name, name);
  CopyText(event.value, sizeof event.value, value);
  Store(slot, event);
  WakeWaiters();
}

// Against a waiter going to sleep, the writer's add to sequence_ and its load
// of waiters_ are sequentially consistent, as are the waiter's add to
// waiters_ and its look at sequence_: either the writer sees the waiter, or
// the waiter sees the number. The writer that turns woken_ over calls the
// condition variable under the mutex, which the waiter holds from its look
// until it sleeps.
void ChangeFeed::WakeWaiters() {
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  if (woken_.load(std::memory_order_seq_cst) || woken_.exchange(true, std::memory_order_seq_cst))
    return;
  std::lock_guard<std::mutex> hold(mutex_);
  arrived_.notify_all();
}

uint64_t ChangeFeed::Follow() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (followers_.load() == 0) {
    if (!ready_.load()) {
      ring_.reset(new (std::nothrow) Slot[capacity_]);
      // Without a ring nothing is recorded, and every position reads as
      // missed.
      ready_.store(ring_ != nullptr);
    }
    // Writes since the last follower left have no numbers: start a new
    // stretch above all positions handed out so far, with a number of its
    // own that no event takes.
    floor_.store(sequence_.fetch_add(1) + 1);
    gaps_.fetch_add(1, std::memory_order_relaxed);
    followers_.fetch_add(1);
    return floor_.load();
  }
  followers_.fetch_add(1);
  return sequence_.load();
}

uint64_t ChangeFeed::Unfollow() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (followers_.load() == 0) return 0;
  return followers_.fetch_sub(1) - 1;
}

void ChangeFeed::VariableChanged(const VariableChange &change) {
  Record(KindOf(change.kind), change.id, change.type, change.text, change.name);
}

uint64_t ChangeFeed::Position() { return sequence_.load(); }

bool ChangeFeed::Holds(uint64_t position) const {
  if (!ready_.load() || followers_.load() == 0) return false;
  const uint64_t floor = floor_.load(), sequence = sequence_.load();
  return position >= floor && position <= sequence && sequence - position <= capacity_;
}

bool ChangeFeed::Since(uint64_t position, size_t max, std::vector<var_event> *out) {
  if (!Holds(position)) {
    missed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  const uint64_t last = position + std::min<uint64_t>(max, sequence_.load() - position);
  return Collect(position, last, false, out);
}

bool ChangeFeed::Between(uint64_t position, uint64_t end, std::vector<var_event> *out) {
  if (!Holds(position) || end < position || end > sequence_.load()) {
    missed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return Collect(position, end, true, out);
}

// Copies the events in (position, last]; an event still being filled ends
// the copy, or is waited for.
bool ChangeFeed::Collect(uint64_t position, uint64_t last, bool wait, std::vector<var_event> *out) {
  const size_t before = out->size();
  try {
    out->resize(before + (last - position));
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (uint64_t seq = position + 1; seq <= last; ++seq) {
    var_event *event = &(*out)[before + (seq - position - 1)];
    SlotRead read = Load(seq, event);
    for (Pause pause; wait && read == SlotRead::kComing; pause()) read = Load(seq, event);
    if (read == SlotRead::kComing) {
      out->resize(before + (seq - position - 1));
      return true;
    }
    if (read == SlotRead::kGone) {
      // Overwritten while being read: the reader fell behind.
      out->resize(before);
      missed_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

// A follower that keeps up finds the next event within moments; looking
// a few times before sleeping spares the writer a wake-up call per event.
// A number handed out is an event within a few stores, which is waited for,
// so that the caller finds it.
bool ChangeFeed::WaitBeyond(uint64_t position, std::chrono::milliseconds timeout) {
  if (!SleepBeyond(position, timeout)) return false;
  var_event event;
  for (Pause pause; Holds(position) && Load(position + 1, &event) == SlotRead::kComing; pause()) {
  }
  return true;
}

bool ChangeFeed::SleepBeyond(uint64_t position, std::chrono::milliseconds timeout) {
  for (int look = 0; look < kLooksBeforeSleep; ++look) {
    if (sequence_.load() > position) return true;
    std::this_thread::yield();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> hold(mutex_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  auto ready = [&] { return sequence_.load() > position || !Holds(position); };
  woken_.store(false, std::memory_order_seq_cst);
  bool found = ready();
  while (!stopping_ && !found) {
    const bool timed_out = arrived_.wait_until(hold, deadline) == std::cv_status::timeout;
    woken_.store(false, std::memory_order_seq_cst);  // every round of waiting asks for a wake-up
    found = ready();
    if (timed_out) break;
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return found && !stopping_;
}

void ChangeFeed::CountMissed() { missed_.fetch_add(1, std::memory_order_relaxed); }

void ChangeFeed::Stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  stopping_ = true;
  arrived_.notify_all();
}

FeedCounters ChangeFeed::Counters() {
  const uint64_t sequence = sequence_.load();
  const uint64_t reach = sequence > capacity_ ? sequence - capacity_ : 0;
  return FeedCounters{epoch_,
                      sequence,
                      std::max(floor_.load(), reach),
                      sequence - gaps_.load(std::memory_order_relaxed),
                      followers_.load(),
                      missed_.load(std::memory_order_relaxed),
                      capacity_};
}
