// change_feed.h: ChangeFeed, the registry's numbered record of changes.
//
// Every successful change becomes an event with the next sequence number of
// this start-up's epoch, kept in a bounded ring, the journal. Followers read
// the events after their position; a position the ring no longer covers is
// answered as missed, and the follower resynchronises from a snapshot.
//
// Recording costs a writer something only while somebody follows: only then
// does the feed listen to the registry's change signal (FollowChangeFeed in
// feed_setup.h), and with no listener the write path tests one pointer and
// nothing else. Writes made while nobody follows get no number, so the first
// follower after a quiet spell starts a new stretch: the number moves on by
// one with no event under it (the floor), and no position below the floor is
// ever answered with events. Whoever held such a position learns that it
// missed something; nothing is lost silently.
//
// A writer reaches the feed through the registry's change signal while it
// still holds its variable's write lock, after the change: events of one
// variable then stand in the order of its values, and a consistent read of
// the variable sees a value only once its event has a number. Writers take
// no lock: each takes its number from the NumberSource (one atomic add, or
// a plain store for a host that writes from one thread) and fills the slot
// the number falls on, which a stamp marks as being written and then as
// holding that number; writers of different numbers touch different slots,
// and a slot's writers take its numbers' order (one lap apart).
// A follower copies an event out of its slot and checks the stamp before
// and after. A slot still waiting for its writer ends what a follower gets
// for now (the events after it come on a later read, in order); a slot
// already given to a later number tells it that it missed events. Readers
// never write to the ring, so a writer never waits for a follower.
//
// What a writer touches is laid out so that a follower on another core
// costs it little: an event of a number fills one cache line, a text's
// further bytes lie apart, the writer asks for the lines of the slots a few
// numbers ahead before it needs them, and what followers write when they go
// to sleep lies on a line of its own, which the writer only loads.
#ifndef VAR_FEED_CHANGE_FEED_H_
#define VAR_FEED_CHANGE_FEED_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "feed/number_source.h"
#include "model/change_signal.h"
#include "var.h"

struct FeedCounters {
  uint64_t epoch;
  uint64_t sequence;   // the last number given
  uint64_t oldest;     // the lowest position still answered with events
  uint64_t events;     // events recorded in this epoch
  uint64_t followers;  // followers now
  uint64_t missed;     // reads answered as missed: resynchronisations
  uint64_t capacity;   // events the journal holds
};

class ChangeFeed final : public ChangeListener {
 public:
  // Journal sizes, in events: the default, and the bounds of the setting.
  static constexpr size_t kDefaultCapacity = 16384;
  static constexpr size_t kMinCapacity = 16;
  static constexpr size_t kMaxCapacity = size_t{1} << 22;

  ChangeFeed(size_t capacity, uint64_t epoch);
  ChangeFeed(const ChangeFeed &) = delete;
  ChangeFeed &operator=(const ChangeFeed &) = delete;

  // The process-wide feed, made by var_init and ended by var_deinit.
  static ChangeFeed *Current() { return current_.load(); }
  static void Start(size_t capacity);
  static void Finish();

  uint64_t epoch() const { return epoch_; }
  size_t capacity() const { return capacity_; }

  // A change announced by a cell, with the name the variable has then,
  // recorded once a follower has come (the ring is made then).
  void VariableChanged(const VariableChange &change) override;

  // A follower comes and goes; Follow answers its starting position,
  // Unfollow the number of followers left.
  uint64_t Follow();
  uint64_t Unfollow();

  // The number of the last event.
  uint64_t Position();
  // Appends to out up to max events after position, in order, stopping
  // early at an event whose writer is still filling it. False when the
  // journal does not hold them (the position is below the floor, older than
  // the ring or from the future, or its events were overwritten meanwhile).
  bool Since(uint64_t position, size_t max, std::vector<var_event> *out);
  // The same into an array of max events, their count in *count; what the
  // array holds after a false answer is unspecified.
  bool Since(uint64_t position, size_t max, var_event *out, size_t *count);
  // As Since, but when the event after position has its number, waits for
  // its writer to finish filling it: a follower that was told that an event
  // came (WaitBeyond) finds at least that one, instead of an empty answer.
  bool SinceFirstWhole(uint64_t position, size_t max, std::vector<var_event> *out);
  // Appends every event in (position, end], waiting for writers still
  // filling theirs (end is a number already handed out). False as Since.
  bool Between(uint64_t position, uint64_t end, std::vector<var_event> *out);
  // Waits up to timeout for an event after position; true when there is one
  // (or the position is no longer answerable), false on timeout or Stop.
  bool WaitBeyond(uint64_t position, std::chrono::milliseconds timeout);
  // A follower of another epoch was told that it missed events.
  void CountMissed();
  // Wakes every waiter, now and later: the library is going down.
  void Stop();

  FeedCounters Counters();

 private:
  // An event in the ring, as words that a reader may load while a writer
  // stores them. The stamp tells what the words hold: Filled(seq) once the
  // event numbered seq is whole, Filling(seq) while its writer stores it.
  // Stamps only grow, so a stamp below Filling(seq) means that the event
  // numbered seq is yet to come, one above Filled(seq) that it is gone.
  // A slot is one cache line: the stamp, the id, kind and type, the name,
  // and a number or the first bytes of a text; the rest of a text lies in
  // the slot's tail, another ring of the same length. Each slot's tail
  // begins a line of its own, so writers of neighbouring numbers share none.
  static constexpr size_t kWordSize = sizeof(uint64_t);
  static constexpr size_t kNameWords = VAR_NAME_SIZE / kWordSize;
  static constexpr size_t kValueWords = VAR_TEXT_SIZE / kWordSize;
  static constexpr size_t kSlotValueWords = 2;
  static constexpr size_t kTailWords = kValueWords - kSlotValueWords;
  static_assert(VAR_NAME_SIZE % kWordSize == 0 && VAR_TEXT_SIZE % kWordSize == 0,
                "names and texts are whole words");
  struct alignas(64) Slot {
    std::atomic<uint64_t> stamp{0};
    std::atomic<uint64_t> head{0};  // id, kind and type (Head)
    std::atomic<uint64_t> name[kNameWords];
    std::atomic<uint64_t> value[kSlotValueWords];
  };
  static_assert(sizeof(Slot) == 64, "a slot is one cache line");
  struct alignas(64) Tail {
    std::atomic<uint64_t> words[kTailWords];
  };
  static uint64_t Filled(uint64_t seq) { return seq * 2; }
  static uint64_t Filling(uint64_t seq) { return seq * 2 + 1; }
  enum class SlotRead { kWhole, kComing, kGone };
  // What a slot's stamp says of the event numbered seq.
  static SlotRead Stamped(uint64_t stamp, uint64_t seq) {
    if (stamp == Filled(seq)) return SlotRead::kWhole;
    return stamp > Filling(seq) ? SlotRead::kGone : SlotRead::kComing;
  }

  uint64_t Holds(uint64_t position) const;
  size_t Index(uint64_t seq) const { return seq & (ring_size_ - 1); }
  void Claim(Slot &slot, uint64_t seq);
  void AwaitTurn(const Slot &slot, uint64_t before);
  void AwaitWhole(uint64_t seq) const;
  void StoreText(size_t index, const char *text);
  SlotRead Load(uint64_t seq, var_event *event) const;
  int64_t Collect(uint64_t position, uint64_t last, bool wait, var_event *out);
  bool Answer(int64_t copied, size_t *count);
  template <typename Collector>
  bool AppendTo(std::vector<var_event> *out, uint64_t room, Collector collect);
  void WakeWaiters();
  void Wake();
  bool Gathered(uint64_t position) const;
  bool SleepBeyond(uint64_t position, std::chrono::milliseconds timeout);
  // Makes sure that a writer who took a number without a barrier and then
  // looks at the waiters either is seen or sees them (number_source.h).
  void SeeWriters();

  static std::atomic<ChangeFeed *> current_;

  const uint64_t epoch_;
  const size_t capacity_;
  // The ring's length: the capacity rounded up to a power of two, so that a
  // number finds its slot by a mask. Positions older than the capacity are
  // still answered as missed.
  const size_t ring_size_;
  std::mutex mutex_;  // followers coming and going, waiting
  std::condition_variable arrived_;
  std::unique_ptr<Slot[]> ring_;    // made at the first follower, kept to the end
  std::unique_ptr<Tail[]> tails_;   // made with ring_
  std::atomic<bool> ready_{false};  // ring_ and tails_ are made
  // The last number handed out is numbers_.Last(). Writers take from it;
  // followers only load it.
  NumberSource numbers_;
  alignas(64) std::atomic<uint64_t> floor_{0};
  std::atomic<uint64_t> gaps_{0};  // numbers handed out with no event: one per stretch
  std::atomic<uint64_t> followers_{0};
  std::atomic<uint64_t> missed_{0};
  // Followers asleep in WaitBeyond, and whether a writer has woken those
  // asleep so far: writers read both, and call the condition variable only
  // when somebody started waiting since the last call.
  alignas(64) std::atomic<int> waiters_{0};
  std::atomic<bool> woken_{false};
  bool stopping_ = false;  // guarded by mutex_
};

#endif  // VAR_FEED_CHANGE_FEED_H_
