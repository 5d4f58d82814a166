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

int32_t KindOf(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::kWritten: return VAR_CHANGE_WRITE;
    case ChangeKind::kWaited: return VAR_CHANGE_WAIT;
    case ChangeKind::kCreated: return VAR_CHANGE_CREATE;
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

void ChangeFeed::Name(int32_t id, const char *name) {
  std::lock_guard<std::mutex> hold(mutex_);
  try {
    names_[id] = name;
  } catch (const std::bad_alloc &) {
    // Events then carry no name for this variable; nothing else is lost.
  }
}

// The stamp goes to 0 before the words change and to the number after, so a
// reader who finds the same number before and after its copy has a whole
// event. Runs under mutex_.
// Only the words up to the value's terminator are stored: most values are
// short, and each word less is less of the ring a writer touches.
void ChangeFeed::Store(const var_event &event) {
  Slot &slot = ring_[event.seq % capacity_];
  const size_t bytes = offsetof(var_event, value) + strlen(event.value) + 1;
  const size_t used = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  uint64_t words[kEventWords];
  memcpy(words, &event, sizeof words);
  // Each word is stored with release, so a reader who loads it also sees the
  // 0 stored before it (a fence would do the same, but ThreadSanitizer does
  // not model fences; on x86 both are plain moves).
  slot.stamp.store(0, std::memory_order_relaxed);
  slot.used.store(used, std::memory_order_release);
  for (size_t i = 0; i < used; ++i) slot.words[i].store(words[i], std::memory_order_release);
  slot.stamp.store(event.seq, std::memory_order_release);
}

bool ChangeFeed::Load(uint64_t seq, var_event *event) const {
  const Slot &slot = ring_[seq % capacity_];
  if (slot.stamp.load(std::memory_order_acquire) != seq) return false;
  uint64_t words[kEventWords] = {};
  // Acquire loads keep the second look at the stamp behind every word.
  const size_t used = std::min<uint64_t>(slot.used.load(std::memory_order_acquire), kEventWords);
  for (size_t i = 0; i < used; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
  if (slot.stamp.load(std::memory_order_relaxed) != seq) return false;
  memcpy(event, words, sizeof words);
  // The stored words end inside the value; its terminator is among them.
  event->value[sizeof event->value - 1] = '\0';
  return true;
}

void ChangeFeed::Record(int32_t kind, int32_t id, int32_t type, const char *value,
                        const char *name) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (name != nullptr) {
    try {
      names_[id] = name;
    } catch (const std::bad_alloc &) {
    }
  }
  if (followers_.load() == 0 || !ready_.load()) return;
  var_event event;
  event.seq = sequence_.load() + 1;
  event.id = id;
  event.kind = kind;
  event.type = type;
  if (name == nullptr) {
    const auto known = names_.find(id);
    name = known != names_.end() ? known->second.c_str() : "";
  }
  CopyText(event.name, sizeof event.name, name);
  CopyText(event.value, sizeof event.value, value);
  Store(event);
  sequence_.store(event.seq);
  events_.fetch_add(1, std::memory_order_relaxed);
  // One wake-up for everyone waiting so far; a writer pays for the call only
  // when someone has started waiting since the last one.
  if (waiters_ > 0 && !woken_) {
    woken_ = true;
    arrived_.notify_all();
  }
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
    // stretch above all positions handed out so far.
    floor_.store(sequence_.load() + 1);
    sequence_.store(floor_.load());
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
  const bool record = change.kind == ChangeKind::kCreated || change.kind == ChangeKind::kUpdated;
  Record(KindOf(change.kind), change.id, change.type, change.text,
         record ? change.cell->info.name : nullptr);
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
  const size_t before = out->size();
  try {
    out->resize(before + (last - position));
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (uint64_t seq = position + 1; seq <= last; ++seq) {
    if (!Load(seq, &(*out)[before + (seq - position - 1)])) {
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
bool ChangeFeed::WaitBeyond(uint64_t position, std::chrono::milliseconds timeout) {
  for (int look = 0; look < kLooksBeforeSleep; ++look) {
    if (sequence_.load() > position) return true;
    std::this_thread::yield();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> hold(mutex_);
  ++waiters_;
  auto ready = [&] { return sequence_.load() > position || !Holds(position); };
  bool found = ready();
  while (!stopping_ && !found) {
    woken_ = false;  // every round of waiting asks for a wake-up
    const bool timed_out = arrived_.wait_until(hold, deadline) == std::cv_status::timeout;
    found = ready();
    if (timed_out) break;
  }
  --waiters_;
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
                      events_.load(std::memory_order_relaxed),
                      followers_.load(),
                      missed_.load(std::memory_order_relaxed),
                      capacity_};
}
