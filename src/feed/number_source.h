// number_source.h: NumberSource, which hands out the change feed's numbers.
//
// Every event takes the next number, so writers of different variables on
// different threads must never take the same one: an atomic add does that,
// but it is a locked instruction, and for a host that writes from one thread
// it costs as much again as the rest of recording. So the first thread to
// take a number owns the source, and takes its numbers with a plain load and
// store. It marks the few instructions of that take as busy, and looks at
// the owner again after the mark; the compiler keeps the two in order and
// the process barrier (platform/process_barrier.h) stands in for the
// hardware barrier between them.
//
// Any other thread that wants a number first stops the owner: it marks the
// source as paused, runs the process barrier, and waits until the owner is
// not busy. After the barrier the owner either shows that it is busy, and
// so will be done soon, or sees the pause on its second look and waits
// with everyone else. A second writer makes the source shared for good, and
// from then on every number is taken by the atomic add; the feed's own
// numbers (Follow's floor) pause the owner, take one and give the source
// back. Without the barrier nobody owns: every number is taken by the add.
#ifndef VAR_FEED_NUMBER_SOURCE_H_
#define VAR_FEED_NUMBER_SOURCE_H_

#include <atomic>
#include <cstdint>

#include "platform/process_barrier.h"
#include "platform/thread_token.h"

class NumberSource {
 public:
  NumberSource() = default;
  NumberSource(const NumberSource &) = delete;
  NumberSource &operator=(const NumberSource &) = delete;

  // The last number handed out. Acquire: a number loaded comes after what
  // its taker did before taking it.
  uint64_t Last() const { return last_.load(std::memory_order_acquire); }
  // The next number, for a writer, which may become the owner. The owner's
  // take is inline, the rest out of line.
  uint64_t Next() {
    uint64_t number;
    if (owner_.load(std::memory_order_acquire) == ThreadToken() && TakeAsOwner(&number))
      return number;
    return NextSlowly();
  }
  // The next number, for the feed itself: never makes its caller the owner,
  // and leaves an owner owning.
  uint64_t NextForFeed();
  // True once every number is taken by the atomic add: a thread that must
  // see a writer's number after storing a flag that the writer loads after
  // taking it can then rely on the add's barrier; until then it runs the
  // process barrier itself (ChangeFeed::SleepBeyond).
  bool Shared() const { return owner_.load(std::memory_order_acquire) == kShared; }

 private:
  // The owner's states besides a thread's token (platform/thread_token.h).
  static constexpr uintptr_t kUnclaimed = 0;
  static constexpr uintptr_t kPaused = 1;
  static constexpr uintptr_t kShared = 2;

  // The owner's take; false when the owner was paused meanwhile. The busy
  // mark is stored before the second look at the owner, and the release of
  // the number and the clearing of the mark come after the take, so a
  // thread that pauses the source and then sees the mark clear sees the
  // number taken. The owner's loads acquire, so that it starts from the
  // number a pausing thread took.
  bool TakeAsOwner(uint64_t *number) {
    busy_.store(true, std::memory_order_relaxed);
    HotSideBarrier();
    const bool owner = owner_.load(std::memory_order_acquire) == ThreadToken();
    if (owner) {
      *number = last_.load(std::memory_order_relaxed) + 1;
      last_.store(*number, std::memory_order_release);
    }
    busy_.store(false, std::memory_order_release);
    return owner;
  }
  uint64_t NextSlowly();
  uint64_t TakeShared() { return last_.fetch_add(1, std::memory_order_seq_cst) + 1; }
  // Pauses owner (a thread's token or kUnclaimed) and waits until it is not
  // busy; false when the owner changed meanwhile.
  bool Pause(uintptr_t owner);

  // The owner's token and its busy mark share a line that only the owner
  // writes while it owns.
  alignas(64) std::atomic<uintptr_t> owner_{kUnclaimed};
  std::atomic<bool> busy_{false};
  alignas(64) std::atomic<uint64_t> last_{0};
};

#endif  // VAR_FEED_NUMBER_SOURCE_H_
