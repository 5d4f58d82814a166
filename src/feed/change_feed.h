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
// A writer calls Record (through the registry's change signal) while it
// still holds its variable's write lock, after the change: events of one
// variable then stand in the order of its values, and a consistent read of
// the variable sees a value only once its event has a number. Writers take
// turns on the journal's mutex, one event each; readers never take it to
// read, so a writer never waits for a follower. A reader copies an event out
// of its slot and checks the slot's stamp before and after: a slot
// overwritten meanwhile reads as missed.
#ifndef VAR_FEED_CHANGE_FEED_H_
#define VAR_FEED_CHANGE_FEED_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

  // One change, recorded when somebody follows. A name (creates, updates and
  // variables read from the file) also enters the feed's own name table,
  // whether anybody follows or not; events of plain writes take their name
  // from it, so a write never reads the registry's records.
  void Record(int32_t kind, int32_t id, int32_t type, const char *value,
              const char *name = nullptr);
  void Name(int32_t id, const char *name);
  // A change announced by a cell: a creation or an update comes with the
  // registry's data lock held, so the cell's name is read then.
  void VariableChanged(const VariableChange &change) override;

  // A follower comes and goes; Follow answers its starting position,
  // Unfollow the number of followers left.
  uint64_t Follow();
  uint64_t Unfollow();

  // The number of the last event.
  uint64_t Position();
  // Appends to out up to max events after position, in order. False when the
  // journal does not hold them all (the position is below the floor, older
  // than the ring or from the future).
  bool Since(uint64_t position, size_t max, std::vector<var_event> *out);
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
  // stores them; stamp is the number of the event the words hold, 0 while
  // they change.
  static constexpr size_t kEventWords = sizeof(var_event) / sizeof(uint64_t);
  static_assert(sizeof(var_event) % sizeof(uint64_t) == 0, "an event is whole words");
  struct Slot {
    std::atomic<uint64_t> stamp{0};
    std::atomic<uint64_t> used{0};  // words up to the value's terminator
    std::atomic<uint64_t> words[kEventWords];
  };

  bool Holds(uint64_t position) const;
  void Store(const var_event &event);
  bool Load(uint64_t seq, var_event *event) const;

  static std::atomic<ChangeFeed *> current_;

  const uint64_t epoch_;
  const size_t capacity_;
  std::mutex mutex_;  // writers' turns, followers coming and going, waiting
  std::condition_variable arrived_;
  std::unique_ptr<Slot[]> ring_;    // made at the first follower, kept to the end
  std::atomic<bool> ready_{false};  // ring_ is made
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> floor_{0};
  std::atomic<uint64_t> followers_{0};
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> missed_{0};
  int waiters_ = 0;        // guarded by mutex_
  bool woken_ = false;     // guarded by mutex_: the waiters so far were notified
  bool stopping_ = false;  // guarded by mutex_
  std::unordered_map<int32_t, std::string> names_;  // guarded by mutex_
};

#endif  // VAR_FEED_CHANGE_FEED_H_
