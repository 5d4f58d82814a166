// change_feed.cpp: numbering, the ring, followers and waiting.
#include "feed/change_feed.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <new>
#include <random>
#include <thread>

#include "halvex.h"
#include "model/cpvar.h"
#include "model/value_text.h"
#include "platform/prefetch.h"
#include "platform/process_barrier.h"
#include "platform/spin_backoff.h"
#include "platform/zero_bytes.h"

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
// events are left to gather for a few looks, so that the follower reads
// them as a batch, behind the writer. A batch is at most half the ring.
constexpr uint64_t kGathered = 2048;
constexpr int kLooksToGather = 4;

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

// The slots a writer asks for ahead of the one it fills: far enough that
// a line a follower read a lap before has come back by the time the writer
// needs it, near enough to stay in the writer's cache meanwhile.
constexpr uint64_t kSlotsAhead = 32;
// The slots a follower asks for ahead of the one it copies.
constexpr uint64_t kReadAhead = 8;

// The length of a text of whole words whose last word holds its
// terminator (little-endian: the first byte is the word's lowest).
size_t TextLength(const uint64_t *words, size_t count) {
  const int zero_bit = std::countr_zero(ZeroBytes(words[count - 1]));
  return (count - 1) * sizeof(uint64_t) + static_cast<size_t>(zero_bit) / 8;
}

// Clears a field's bytes from its terminator on, so that an event shows
// nothing of what its buffer held before.
void ClearFrom(char *field, size_t length, size_t size) {
  memset(field + length, 0, size - length);
}

// The word with its bytes from the first zero byte on cleared.
uint64_t CutAtTerminator(uint64_t word) {
  const int zero_bit = std::countr_zero(ZeroBytes(word));
  return zero_bit == 64 ? word : word & ((uint64_t{1} << (zero_bit - 7)) - 1);
}

// A name of whole words whose last holds its terminator, into an event's
// name field, cleared behind the terminator as ClearFrom does; the field's
// size is fixed, so its stores are a few wide ones, not a call.
void StoreName(const uint64_t *words, size_t count, char *field) {
  uint64_t out[VAR_NAME_SIZE / sizeof(uint64_t)] = {};
  for (size_t i = 0; i + 1 < count; ++i) out[i] = words[i];
  out[count - 1] = CutAtTerminator(words[count - 1]);
  memcpy(field, out, sizeof out);
}

// The id, kind and type of an event in one word, and back. The word keeps
// the cell's kind, and a follower turns it into the event's: what can be
// worked out on the follower's side costs the writer nothing.
uint64_t Head(int32_t id, ChangeKind kind, int32_t type) {
  return uint64_t{static_cast<uint32_t>(id)} | uint64_t{static_cast<uint16_t>(kind)} << 32 |
         uint64_t{static_cast<uint16_t>(type)} << 48;
}
void Unhead(uint64_t head, var_event *event) {
  event->id = static_cast<int32_t>(static_cast<uint32_t>(head));
  event->kind = KindOf(static_cast<ChangeKind>(static_cast<uint16_t>(head >> 32)));
  event->type = static_cast<uint16_t>(head >> 48);
}

// A number as the word that stores it.
uint64_t NumberWord(const VariableChange &change) {
  uint64_t word = 0;
  if (change.type == VAR_TYPE_INT)
    memcpy(&word, &change.integer, sizeof change.integer);
  else
    memcpy(&word, &change.real, sizeof change.real);
  return word;
}

}  // namespace

ChangeFeed::ChangeFeed(size_t capacity, uint64_t epoch)
    : epoch_(epoch),
      capacity_(std::clamp(capacity, kMinCapacity, kMaxCapacity)),
      ring_size_(std::bit_ceil(capacity_)) {}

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
inline void ChangeFeed::Claim(Slot &slot, uint64_t seq) {
  const uint64_t before = seq > ring_size_ ? Filled(seq - ring_size_) : 0;
  if (slot.stamp.load(std::memory_order_acquire) != before) AwaitTurn(slot, before);
  slot.stamp.store(Filling(seq), std::memory_order_relaxed);
}

void ChangeFeed::AwaitTurn(const Slot &slot, uint64_t before) {
  for (SpinBackoff pause; slot.stamp.load(std::memory_order_acquire) != before; pause()) {
  }
}

// A text is stored up to the word that holds its terminator: most texts
// are short, and each word less is less of the ring a writer touches. Each
// word is stored with release, so a reader who loads it also sees the claim
// stored before it (a fence would do the same, but ThreadSanitizer does not
// model fences; on x86 both are plain moves).
void ChangeFeed::StoreText(size_t index, const char *text) {
  uint64_t words[kValueWords] = {};
  const size_t length = text != nullptr ? strnlen(text, VAR_TEXT_SIZE - 1) : 0;
  if (length > 0) memcpy(words, text, length);
  const size_t used = length / kWordSize + 1;
  Slot &slot = ring_[index];
  for (size_t i = 0; i < std::min(used, kSlotValueWords); ++i)
    slot.value[i].store(words[i], std::memory_order_release);
  for (size_t i = kSlotValueWords; i < used; ++i)
    tails_[index].words[i - kSlotValueWords].store(words[i], std::memory_order_release);
}

// The ring is made before the feed is listened to, and kept to the end, so a
// writer that reaches the feed finds it made unless memory ran out. The
// stamp is released last, so a reader who loads it has every word before
// it. Numbers are stored raw and formatted when a follower reads them.
void ChangeFeed::VariableChanged(const VariableChange &change) {
  if (!ready_.load(std::memory_order_acquire)) return;
  const uint64_t seq = numbers_.Next();
  Slot *const ring = ring_.get();
  const size_t index = Index(seq);
  Slot &slot = ring[index];
  Claim(slot, seq);
  slot.head.store(Head(change.id, change.kind, change.type), std::memory_order_release);
  for (size_t i = 0; i < kNameWords; ++i) {
    uint64_t word;
    memcpy(&word, change.name + i * kWordSize, sizeof word);
    slot.name[i].store(word, std::memory_order_release);
    if (HoldsTerminator(word)) break;
  }
  if (change.type == VAR_TYPE_STRING)
    StoreText(index, change.text);
  else
    slot.value[0].store(NumberWord(change), std::memory_order_release);
  slot.stamp.store(Filled(seq), std::memory_order_release);
  PrefetchForWrite(&ring[Index(seq + kSlotsAhead)]);
  WakeWaiters();
}

// The words are loaded with acquire, which keeps the second look at the
// stamp behind every one of them: a word of a later writer that the copy saw
// shows that writer's claim there. A text's words are loaded up to the one
// that holds a terminator; only a copy that a writer overlapped finds none,
// and the second look at the stamp throws it away. The event leaves the ring
// as followers see it: the name's and the value's bytes after their
// terminators cleared, and a number in its text form.
ChangeFeed::SlotRead ChangeFeed::Load(uint64_t seq, var_event *event) const {
  const size_t index = Index(seq);
  const Slot &slot = ring_[index];
  const uint64_t stamp = slot.stamp.load(std::memory_order_acquire);
  const SlotRead stamped = Stamped(stamp, seq);
  if (stamped != SlotRead::kWhole) return stamped;
  const uint64_t head = slot.head.load(std::memory_order_acquire);
  uint64_t name[kNameWords];
  size_t name_words = 0;
  while (name_words < kNameWords) {
    name[name_words] = slot.name[name_words].load(std::memory_order_acquire);
    if (HoldsTerminator(name[name_words++])) break;
  }
  Unhead(head, event);
  uint64_t value[kValueWords];
  size_t used = 1;
  value[0] = slot.value[0].load(std::memory_order_acquire);
  if (event->type == VAR_TYPE_STRING) {
    while (!HoldsTerminator(value[used - 1]) && used < kValueWords) {
      const auto &word =
          used < kSlotValueWords ? slot.value[used] : tails_[index].words[used - kSlotValueWords];
      value[used++] = word.load(std::memory_order_acquire);
    }
  }
  // Fields always hold their terminators; only a copy that a writer
  // overlapped can lack one, and the second look throws that copy away.
  if (slot.stamp.load(std::memory_order_relaxed) != Filled(seq)) return SlotRead::kGone;
  event->seq = seq;
  StoreName(name, name_words, event->name);
  size_t length;
  if (event->type == VAR_TYPE_INT) {
    int32_t integer;
    memcpy(&integer, value, sizeof integer);
    length = FormatInteger(integer, event->value);
  } else if (event->type == VAR_TYPE_DOUBLE) {
    double real;
    memcpy(&real, value, sizeof real);
    FormatReal(real, event->value);
    length = strnlen(event->value, sizeof event->value - 1);
  } else {
    memcpy(event->value, value, used * kWordSize);
    length = TextLength(value, used);
  }
  ClearFrom(event->value, length, sizeof event->value);
  return SlotRead::kWhole;
}

// Against a waiter going to sleep, the writer's take of its number and its
// load of waiters_ are sequentially consistent, as are the waiter's add to
// waiters_ and its look at the numbers: either the writer sees the waiter,
// or the waiter sees the number. A writer that took its number without a
// barrier keeps the two in order for the compiler only, and the waiter runs
// the process barrier for it (SeeWriters). The writer that turns woken_
// over calls the condition variable under the mutex, which the waiter holds
// from its look until it sleeps.
inline void ChangeFeed::WakeWaiters() {
  HotSideBarrier();
  if (waiters_.load(std::memory_order_seq_cst) != 0) Wake();
}

void ChangeFeed::Wake() {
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
    ring_.reset(new (std::nothrow) Slot[ring_size_]);
    tails_.reset(new (std::nothrow) Tail[ring_size_]);
    ready_.store(ring_ != nullptr && tails_ != nullptr, std::memory_order_release);
  }
  if (followers_.fetch_add(1) > 0 || !ready_.load()) return numbers_.Last();
  const uint64_t floor = numbers_.NextForFeed();
  Slot &slot = ring_[Index(floor)];
  Claim(slot, floor);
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

uint64_t ChangeFeed::Position() { return numbers_.Last(); }

// Answers the last number handed out when position is answerable, else 0
// (a position never is: the floor is above it). One look at the numbers
// serves the whole read, since each look may take their line from a writer.
uint64_t ChangeFeed::Holds(uint64_t position) const {
  if (!ready_.load() || followers_.load() == 0) return 0;
  const uint64_t floor = floor_.load(), last = numbers_.Last();
  const bool held = position >= floor && position <= last && last - position <= capacity_;
  return held ? last : 0;
}

// Only numbers handed out are read: a slot still to come is never touched,
// so a follower that keeps up does not take a line from the writer about to
// fill it.
bool ChangeFeed::Since(uint64_t position, size_t max, var_event *out, size_t *count) {
  const uint64_t last = Holds(position);
  const int64_t copied =
      last != 0 ? Collect(position, position + std::min<uint64_t>(max, last - position), false, out)
                : -1;
  return Answer(copied, count);
}

bool ChangeFeed::Since(uint64_t position, size_t max, std::vector<var_event> *out) {
  const uint64_t last = Holds(position);
  const uint64_t end = last != 0 ? position + std::min<uint64_t>(max, last - position) : 0;
  return AppendTo(out, last != 0 ? end - position : 0, [&](var_event *events) {
    return last != 0 ? Collect(position, end, false, events) : -1;
  });
}

// A position the feed holds is at or above the floor, so every number
// after it is an event that its writer is filling or has filled.
bool ChangeFeed::SinceFirstWhole(uint64_t position, size_t max, std::vector<var_event> *out) {
  if (Holds(position) > position) AwaitWhole(position + 1);
  return Since(position, max, out);
}

// Waits until the event numbered seq is whole, or gone already.
void ChangeFeed::AwaitWhole(uint64_t seq) const {
  const Slot &slot = ring_[Index(seq)];
  for (SpinBackoff pause;
       Stamped(slot.stamp.load(std::memory_order_acquire), seq) == SlotRead::kComing; pause()) {
  }
}

bool ChangeFeed::Between(uint64_t position, uint64_t end, std::vector<var_event> *out) {
  const uint64_t last = Holds(position);
  const bool held = last != 0 && end >= position && end <= last;
  return AppendTo(out, held ? end - position : 0, [&](var_event *events) {
    return held ? Collect(position, end, true, events) : -1;
  });
}

// A read's outcome: the count of events copied, or a miss (-1), counted.
bool ChangeFeed::Answer(int64_t copied, size_t *count) {
  if (copied < 0) {
    missed_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *count = static_cast<size_t>(copied);
  return true;
}

// Makes room for room events at the end of out, lets collect fill them,
// and keeps what it filled: nothing when it missed, or when memory for the
// room ran out (which counts as a miss: the follower starts again from a
// snapshot).
template <typename Collector>
bool ChangeFeed::AppendTo(std::vector<var_event> *out, uint64_t room, Collector collect) {
  const size_t before = out->size();
  int64_t copied = -1;
  try {
    out->resize(before + room);
    copied = collect(out->data() + before);
  } catch (const std::bad_alloc &) {
  }
  size_t count = 0;
  const bool held = Answer(copied, &count);
  out->resize(before + count);
  return held;
}

// Copies the events in (position, last] into out; an event still being
// filled ends the copy, or is waited for. Answers the number copied, or -1
// when one is gone: overwritten while being read, the reader fell behind.
// The slots a few numbers on are asked for ahead; all of them are numbers
// handed out, so no writer is made to wait for a line it is about to fill.
int64_t ChangeFeed::Collect(uint64_t position, uint64_t last, bool wait, var_event *out) {
  int64_t copied = 0;
  for (uint64_t seq = position + 1; seq <= last; ++seq) {
    if (seq + kReadAhead <= last) PrefetchForRead(&ring_[Index(seq + kReadAhead)]);
    SlotRead read = Load(seq, &out[copied]);
    for (SpinBackoff pause; wait && read == SlotRead::kComing; pause())
      read = Load(seq, &out[copied]);
    if (read == SlotRead::kComing) break;
    if (read == SlotRead::kGone) return -1;
    ++copied;
  }
  return copied;
}

// A follower that keeps up finds the next event within moments; looking a
// few times before sleeping spares the writer a wake-up call per event. A number handed out is an
// event within a few stores, which SinceFirstWhole waits for, so that the caller finds it.
bool ChangeFeed::WaitBeyond(uint64_t position, std::chrono::milliseconds timeout) {
  for (int look = 0; look < kLooksBeforeSleep; ++look) {
    if (Gathered(position)) return true;
    if (look >= kLooksToGather && numbers_.Last() > position) return true;
    std::this_thread::yield();
  }
  return numbers_.Last() > position || SleepBeyond(position, timeout);
}

// Whether a batch has gathered after position, from the stamp of the
// batch's last slot, never from the last number: a writer stores that
// number at every event, and a follower that loads it takes its line
// away, while the slot is one the writer fills only later, after asking
// for its line back ahead of time, or has filled already. A stamp that
// passed the batch's last number shows an overtaken follower, which the
// next read tells.
bool ChangeFeed::Gathered(uint64_t position) const {
  if (!ready_.load(std::memory_order_acquire)) return true;
  const uint64_t last = position + std::min<uint64_t>(kGathered, ring_size_ / 2);
  return ring_[Index(last)].stamp.load(std::memory_order_acquire) >= Filled(last);
}

bool ChangeFeed::SleepBeyond(uint64_t position, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> hold(mutex_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  auto ready = [&] { return numbers_.Last() > position || !Holds(position); };
  woken_.store(false, std::memory_order_seq_cst);
  SeeWriters();
  bool found = ready();
  while (!stopping_ && !found) {
    const bool timed_out = arrived_.wait_until(hold, deadline) == std::cv_status::timeout;
    woken_.store(false, std::memory_order_seq_cst);  // every round of waiting asks for a wake-up
    SeeWriters();
    found = ready();
    if (timed_out) break;
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return found && !stopping_;
}

// Only while a writer may take numbers without the atomic add: once they
// are shared, the add's barrier does it.
void ChangeFeed::SeeWriters() {
  if (!numbers_.Shared() && ProcessBarrierAvailable()) ProcessBarrier();
}

void ChangeFeed::CountMissed() { missed_.fetch_add(1, std::memory_order_relaxed); }

void ChangeFeed::Stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  stopping_ = true;
  arrived_.notify_all();
}

FeedCounters ChangeFeed::Counters() {
  const uint64_t sequence = numbers_.Last();
  const uint64_t reach = sequence > capacity_ ? sequence - capacity_ : 0;
  return FeedCounters{epoch_,
                      sequence,
                      std::max(floor_.load(), reach),
                      sequence - gaps_.load(std::memory_order_relaxed),
                      followers_.load(),
                      missed_.load(std::memory_order_relaxed),
                      capacity_};
}
