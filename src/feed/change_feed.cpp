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
#include "model/value_text.h"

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
// A follower that trails a writer event by event reads each slot while its
// writer still fills it, and the two pass its cache lines back and forth:
// a few events are left to gather for a few looks, so that the follower
// reads them as a batch, behind the writer.
constexpr uint64_t kGathered = 32;
constexpr int kLooksToGather = 4;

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

// Copies a text into a field, cut to fit; answers the bytes it took,
// terminator included.
size_t CopyText(char *field, size_t size, const char *text) {
  const size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
  if (length > 0) memcpy(field, text, length);
  field[length] = '\0';
  return length + 1;
}

}  // namespace

ChangeFeed::ChangeFeed(size_t capacity, uint64_t epoch)
    : epoch_(epoch), capacity_(std::clamp(capacity, kMinCapacity, kMaxCapacity)) {}

void ChangeFeed::Start(size_t capacity) {
  if (current_.load() != nullptr) return;
  current_.store(new (std::nothrow) ChangeFeed(capacity, FreshEpoch()));
}

void ChangeFeed::Finish() { delete current_.exchange(nullptr); }

// A slot is filled in the order of its numbers: the writer of seq waits
// until the slot holds the number one lap before, which is at most a few
// stores away unless that writer's thread was preempted (and only when the
// whole ring's worth of numbers was handed out meanwhile). The acquire makes
// the words stored after it come after the earlier number's words.
void ChangeFeed::Claim(Slot &slot, uint64_t seq) {
  const uint64_t before = seq > capacity_ ? Filled(seq - capacity_) : 0;
  for (Pause pause; slot.stamp.load(std::memory_order_acquire) != before; pause()) {
  }
  slot.stamp.store(Filling(seq), std::memory_order_relaxed);
}

// Only the words up to the value's terminator are stored: most values are
// short, and each word less is less of the ring a writer touches. Each word
// is stored with release, so a reader who loads it also sees the claim
// stored before it (a fence would do the same, but ThreadSanitizer does not
// model fences; on x86 both are plain moves). The stamp is released last,
// so a reader who loads it has every word before it.
void ChangeFeed::Store(Slot &slot, const var_event &event, size_t bytes) {
  const size_t used = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  const char *from = reinterpret_cast<const char *>(&event);
  slot.used.store(used, std::memory_order_release);
  for (size_t i = 0; i < used; ++i) {
    uint64_t word;
    memcpy(&word, from + i * sizeof word, sizeof word);
    slot.words[i].store(word, std::memory_order_release);
  }
  slot.stamp.store(Filled(event.seq), std::memory_order_release);
}

// The words are loaded with acquire, which keeps the second look at the
// stamp behind every one of them: a word of a later writer that the copy saw
// shows that writer's claim there.
ChangeFeed::SlotRead ChangeFeed::Load(uint64_t seq, var_event *event) const {
  const Slot &slot = ring_[seq % capacity_];
  const uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
  if (stamp != Filled(seq)) return stamp > Filling(seq) ? SlotRead::kGone : SlotRead::kComing;
  uint64_t words[kEventWords];
  const size_t used = std::min<uint64_t>(slot.used.load(std::memory_order_acquire), kEventWords);
  for (size_t i = 0; i < used; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
  if (slot.stamp.load(std::memory_order_relaxed) != Filled(seq)) return SlotRead::kGone;
  char *to = reinterpret_cast<char *>(event);
  memcpy(to, words, used * sizeof(uint64_t));
  memset(to + used * sizeof(uint64_t), 0, sizeof *event - used * sizeof(uint64_t));
  Unpack(event);
  return SlotRead::kWhole;
}

// An event leaves the ring as followers see it: the name's bytes after its
// terminator cleared, and a number's value, stored as it is, in its text
// form.
void ChangeFeed::Unpack(var_event *event) {
  const size_t length = strnlen(event->name, sizeof event->name - 1);
  memset(event->name + length, 0, sizeof event->name - length);
  if (event->type == VAR_TYPE_INT) {
    int32_t integer;
    memcpy(&integer, event->value, sizeof integer);
    FormatInteger(integer, event->value);
  } else if (event->type == VAR_TYPE_DOUBLE) {
    double real;
    memcpy(&real, event->value, sizeof real);
    FormatReal(real, event->value);
  } else {
    // The stored words end inside the text; its terminator is among them.
    event->value[sizeof event->value - 1] = '\0';
  }
}

// The ring is made before the feed is listened to, and kept to the end, so a
// writer that reaches the feed finds it made unless memory ran out.
void ChangeFeed::VariableChanged(const VariableChange &change) {
  if (!ready_.load(std::memory_order_acquire)) return;
  var_event event;
  event.seq = sequence_.fetch_add(1, std::memory_order_seq_cst) + 1;
  Slot &slot = ring_[event.seq % capacity_];
  event.id = change.id;
  event.kind = KindOf(change.kind);
  event.type = change.type;
  memcpy(event.name, change.name, sizeof event.name);
  size_t bytes = offsetof(var_event, value);
  if (change.type == VAR_TYPE_STRING) {
    bytes += CopyText(event.value, sizeof event.value, change.text);
  } else if (change.type == VAR_TYPE_INT) {
    memcpy(event.value, &change.integer, sizeof change.integer);
    bytes += sizeof change.integer;
  } else {
    memcpy(event.value, &change.real, sizeof change.real);
    bytes += sizeof change.real;
  }
  Claim(slot, event.seq);
  Store(slot, event, bytes);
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

// Without a ring nothing is recorded and no number handed out, and every
// position reads as missed; a later first follower tries again. Writes since
// the last follower left have no numbers: a first follower starts a new
// stretch above all positions handed out so far, with a number of its own
// that no event takes, whose slot it fills like a writer (empty), so that
// the slot's next writer finds its turn.
uint64_t ChangeFeed::Follow() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ready_.load()) {
    ring_.reset(new (std::nothrow) Slot[capacity_]);
    ready_.store(ring_ != nullptr, std::memory_order_release);
  }
  if (followers_.fetch_add(1) > 0 || !ready_.load()) return sequence_.load();
  const uint64_t floor = sequence_.fetch_add(1) + 1;
  Slot &slot = ring_[floor % capacity_];
  Claim(slot, floor);
  slot.used.store(0, std::memory_order_relaxed);
  slot.stamp.store(Filled(floor), std::memory_order_release);
  gaps_.fetch_add(1, std::memory_order_relaxed);
  floor_.store(floor);
  return floor;
}

uint64_t ChangeFeed::Unfollow() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (followers_.load() == 0) return 0;
  return followers_.fetch_sub(1) - 1;
}

uint64_t ChangeFeed::Position() { return sequence_.load(); }

bool ChangeFeed::Holds(uint64_t position) const {
  if (!ready_.load() || followers_.load() == 0) return false;
  const uint64_t floor = floor_.load(), sequence = sequence_.load();
  return position >= floor && position <= sequence && sequence - position <= capacity_;
}

// Only numbers handed out are read: a slot still to come is never touched,
// so a follower that keeps up does not take a line from the writer about to
// fill it.
bool ChangeFeed::Since(uint64_t position, size_t max, std::vector<var_event> *out) {
  if (Holds(position)) {
    const uint64_t last = position + std::min<uint64_t>(max, sequence_.load() - position);
    if (Collect(position, last, false, out)) return true;
  }
  missed_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool ChangeFeed::Between(uint64_t position, uint64_t end, std::vector<var_event> *out) {
  if (Holds(position) && end >= position && end <= sequence_.load() &&
      Collect(position, end, true, out))
    return true;
  missed_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Copies the events in (position, last]; an event still being filled ends
// the copy, or is waited for. False when one is gone.
bool ChangeFeed::Collect(uint64_t position, uint64_t last, bool wait, std::vector<var_event> *out) {
  const size_t before = out->size();
  try {
    out->reserve(before + (last - position));
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (uint64_t seq = position + 1; seq <= last; ++seq) {
    var_event event;
    SlotRead read = Load(seq, &event);
    for (Pause pause; wait && read == SlotRead::kComing; pause()) read = Load(seq, &event);
    if (read == SlotRead::kWhole) {
      out->push_back(event);
      continue;
    }
    if (read == SlotRead::kComing) return true;
    // Overwritten while being read: the reader fell behind.
    out->resize(before);
    return false;
  }
  return true;
}

// A follower that keeps up finds the next event within moments; looking a
// few times before sleeping spares the writer a wake-up call per event. A number handed out is an
// event within a few stores, which is waited for, so that the caller finds it.
bool ChangeFeed::WaitBeyond(uint64_t position, std::chrono::milliseconds timeout) {
  for (int look = 0; look < kLooksBeforeSleep; ++look) {
    const uint64_t sequence = sequence_.load();
    if (sequence - position >= kGathered || (sequence > position && look >= kLooksToGather))
      return true;
    std::this_thread::yield();
  }
  return sequence_.load() > position || SleepBeyond(position, timeout);
}

bool ChangeFeed::SleepBeyond(uint64_t position, std::chrono::milliseconds timeout) {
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
