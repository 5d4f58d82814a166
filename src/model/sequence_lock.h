// sequence_lock.h: the lock of one value cell. Writers exclude each other;
// readers take nothing and never make a writer or another reader wait.
//
// The sequence is even while the value rests and odd while a writer holds
// it. A reader notes an even sequence, loads the value, and keeps what it
// loaded only if the sequence is still the one it noted; otherwise a writer
// came between, and it reads again. Every guarded field is an atomic: the
// value's loads acquire and its stores release, which orders them against
// the sequence without fences (all plain moves on x86-64), and leaves no
// data race for a sanitizer to see even in a read that is then thrown away.
//
// A reader tries that way a bounded number of times. A writer that writes
// without pause could otherwise keep it retrying for ever, so after the
// last try it takes the writer's lock itself, ahead of any writer that
// wants it next, reads, and gives the lock back unchanged: one writer's
// hold at most stands between it and its value.
//
// Most variables are written by one thread only (a module's own outputs),
// and a locked exchange per write would cost that thread as much as the
// rest of the write; it also waits for every store before it to leave the
// core, the change feed's event of the previous write among them. So the
// first thread to write a value owns the lock and takes it with plain
// stores: it marks itself busy, looks at the owner again, and makes the
// sequence odd. The compiler keeps the mark before the look, and the
// process barrier (platform/process_barrier.h) stands in for the hardware
// barrier between them, run by whoever comes second, which is rare:
// - another thread that takes the lock pauses the owner, runs the barrier
//   and waits until the owner is not busy. After the barrier the owner
//   either shows its mark, and so is in a hold or about to see the pause,
//   or it sees the pause on its second look and waits. A second thread
//   that writes a value makes the lock shared for good, and from then on
//   every hold is taken by the exchange; the registry's own holds (a
//   record's announcement, pinning a text) and a reader that gave up leave
//   the owner owning once they are done;
// - a thread that stores a flag that writers load after taking the lock
//   (the change signal's listener, the registry's dirty mark) and then
//   reads cells calls SeeOwners() in between, the barrier that the owner's
//   take lacks (see Unlock and ChangeSignal).
// Without the barrier nobody owns: every hold is taken by the exchange.
//
// The sequence has 64 bits, so that no reader can be paused across so many
// writes that the sequence comes round to the value it noted: at one write
// per nanosecond that would take five centuries.
#ifndef VAR_MODEL_SEQUENCE_LOCK_H_
#define VAR_MODEL_SEQUENCE_LOCK_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/process_barrier.h"
#include "platform/thread_annotations.h"
#include "platform/thread_token.h"

class CAPABILITY("sequence lock") SequenceLock {
 public:
  // How a hold was taken, and so what giving it back gives back besides the
  // sequence: the owner's busy mark, or the owner that it paused.
  struct Hold {
    bool owned = false;
    bool paused = false;
    uintptr_t owner = 0;  // the paused owner, put back at the end
  };

  // Whether the thread that takes the lock may come to own it: value
  // writes claim it, the registry's own holds do not. A lock that no other
  // thread can reach yet (a cell the registry has not published) is taken
  // alone, with plain stores, and claims nothing.
  enum class Claim { kClaim, kLeave, kAlone };

  // The owner's take comes first, the rest is LockSlowly. A hold taken by the
  // exchange is sequentially consistent, so that a writer's later looks at
  // the change signal (change_signal.h) and at the dirty mark (Unlock) are
  // ordered against readers; an owner's take is ordered by SeeOwners(). A
  // writer lets a reader that waits for the lock go first (see
  // SequenceRead).
  Hold Lock(Claim claim) ACQUIRE() {
    if (claim == Claim::kAlone) {
      sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return Hold{};
    }
    if (owner_.load(std::memory_order_relaxed) == ThreadToken() && EnterAsOwner())
      return Hold{true, false, 0};
    return LockSlowly(claim, /*before_readers=*/false);
  }
  // The value changed: readers that overlapped the write read again. A
  // release store is enough, and on x86 it is a plain move where a
  // sequentially consistent one would wait for every store of the hold
  // (the change feed's among them) to leave the core:
  // - a reader that loads this sequence acquires it, and so sees every
  //   store of the hold;
  // - one that loads a value of the hold sees the odd sequence that took
  //   it too (the value stores release and the take came before them), so
  //   its second look finds the sequence odd or moved on, and it reads
  //   again;
  // - a writer that afterwards finds the registry's dirty mark set may
  //   leave it alone (cpvar::Written) because of how the hold was taken,
  //   not of this store. Taken by the exchange: that exchange and the
  //   mark's load are sequentially consistent, as are a save's clearing of
  //   the mark and its first look at the sequence. If the load saw the mark
  //   still set, the clearing comes after it in the single order of those
  //   operations, and so after the exchange; the save's look then sees the
  //   sequence odd, and waits, or this release, and reads the value. Taken
  //   by the owner: the save runs SeeOwners() between its clearing and its
  //   look, and the owner keeps its stores of the hold before its load of
  //   the mark. Either that load comes after the barrier and sees the
  //   cleared mark, and sets it again, or it came before, and so did the
  //   hold's stores, which the save's look then sees.
  void Unlock(const Hold &hold) RELEASE() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    GiveBack(hold);
  }
  // Nothing changed: the sequence goes back, so overlapping readers keep
  // what they read.
  void Abandon(const Hold &hold) RELEASE() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    GiveBack(hold);
  }

  // For a thread that stores a flag which writers load after taking the
  // lock, and then reads cells: between the two, it orders every owner's
  // take against it.
  static void SeeOwners() {
    if (ProcessBarrierAvailable()) ProcessBarrier();
  }

  // Whether a thread owns the lock now; for tests.
  bool owned() const { return owner_.load() > kShared; }

 private:
  friend class SequenceRead;

  // The owner's states besides a thread's token (platform/thread_token.h).
  static constexpr uintptr_t kUnclaimed = 0;
  static constexpr uintptr_t kPaused = 1;
  static constexpr uintptr_t kShared = 2;

  // Spins briefly, for a writer's hold is a few dozen instructions, then
  // yields, in case the writer's thread was preempted.
  class Backoff {
   public:
    void Pause() {
      if (++spins_ > kSpinsBeforeYield) std::this_thread::yield();
    }

   private:
    static constexpr int kSpinsBeforeYield = 64;
    int spins_ = 0;
  };

  static bool Resting(uint64_t sequence) { return (sequence & 1) == 0; }

  // Looks for which a writer lets waiting readers go first: several
  // readers' holds, each a copy of at most one text.
  static constexpr int kWriterDeferrals = 1024;

  // The owner's take; false when it was paused or the lock shared
  // meanwhile. The busy mark comes before the second look, and the odd
  // sequence before everything the hold does after it, for the compiler;
  // the barrier of whoever pauses does the rest. The look acquires, so that
  // the owner starts from what a thread that paused it left.
  bool EnterAsOwner() {
    busy_.store(true, std::memory_order_relaxed);
    HotSideBarrier();
    if (owner_.load(std::memory_order_acquire) != ThreadToken()) {
      busy_.store(false, std::memory_order_release);
      return false;
    }
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    HotSideBarrier();
    return true;
  }
  // The mark's clearing releases, so that a thread that sees it clear sees
  // the whole hold; so does putting a paused owner back.
  void GiveBack(const Hold &hold) {
    if (hold.owned)
      busy_.store(false, std::memory_order_release);
    else if (hold.paused)
      owner_.store(hold.owner, std::memory_order_release);
  }
  Hold LockSlowly(Claim claim, bool before_readers);
  // Pauses owner (a thread's token or kUnclaimed) and waits until it is not
  // busy; false when the owner changed meanwhile.
  bool Pause(uintptr_t owner);

  // A writer lets waiting readers go first for a bounded number of looks,
  // so that readers coming one after another cannot keep it out either.
  void Take(bool before_readers) {
    uint64_t seen = sequence_.load(std::memory_order_relaxed);
    int deferred = 0;
    for (Backoff backoff;; backoff.Pause()) {
      const bool readers_first = !before_readers && deferred < kWriterDeferrals &&
                                 readers_waiting_.load(std::memory_order_relaxed) != 0;
      if (readers_first) {
        ++deferred;
      } else if (Resting(seen) &&
                 sequence_.compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst,
                                                 std::memory_order_relaxed)) {
        return;
      }
      seen = sequence_.load(std::memory_order_relaxed);
    }
  }
  // A reader that gave up trying takes the lock ahead of every writer.
  Hold TakeForReader() {
    readers_waiting_.fetch_add(1, std::memory_order_relaxed);
    const Hold hold = LockSlowly(Claim::kLeave, /*before_readers=*/true);
    readers_waiting_.fetch_sub(1, std::memory_order_relaxed);
    return hold;
  }

  std::atomic<uint64_t> sequence_{0};
  // Readers waiting to take the lock; writers wait until there are none. A
  // hint only, so relaxed: the lock's exchange orders everything it guards.
  std::atomic<uint32_t> readers_waiting_{0};
  // Stored only by the owner while it owns, and loaded by a thread that
  // paused it.
  std::atomic<bool> busy_{false};
  std::atomic<uintptr_t> owner_{kUnclaimed};
};

// Only a thread that comes second to a lock gets here: the owner after a
// pause, a first writer claiming, or anyone while the lock is shared.
inline SequenceLock::Hold SequenceLock::LockSlowly(Claim claim, bool before_readers) {
  const uintptr_t self = ThreadToken();
  for (Backoff backoff;;) {
    uintptr_t owner = owner_.load(std::memory_order_acquire);
    if (owner == self) {
      if (EnterAsOwner()) return Hold{true, false, 0};
    } else if (owner == kShared) {
      Take(before_readers);
      return Hold{};
    } else if (owner == kPaused) {
      backoff.Pause();
    } else if (owner == kUnclaimed && claim == Claim::kClaim) {
      const uintptr_t claimed = ProcessBarrierAvailable() ? self : kShared;
      owner_.compare_exchange_strong(owner, claimed, std::memory_order_seq_cst);
    } else if (Pause(owner)) {
      if (claim == Claim::kClaim) {
        owner_.store(kShared, std::memory_order_release);  // a second writer
        continue;
      }
      // Nobody else takes the lock while it is paused: the sequence rests.
      Take(/*before_readers=*/true);
      return Hold{false, true, owner};
    }
  }
}

// The barrier runs after the pause is stored and before the busy mark is
// read: either the owner's second look comes after the barrier, and sees
// the pause, or its mark was stored before it, and is seen here.
inline bool SequenceLock::Pause(uintptr_t owner) {
  if (!owner_.compare_exchange_strong(owner, kPaused, std::memory_order_seq_cst)) return false;
  if (owner == kUnclaimed) return true;  // nobody took the lock as owner
  ProcessBarrier();
  for (Backoff backoff; busy_.load(std::memory_order_acquire); backoff.Pause()) {
  }
  return true;
}

// One consistent read of what a sequence lock guards:
//
//   SequenceRead read(lock);
//   do {
//     ...loads...
//   } while (read.Again());
//
// Again() answers false once the loads since the last call made one value.
class SCOPED_CAPABILITY SequenceRead {
 public:
  explicit SequenceRead(const SequenceLock &lock) ACQUIRE_SHARED(lock)
      : lock_(const_cast<SequenceLock &>(lock)) {
    Begin();
  }
  ~SequenceRead() RELEASE() {
    if (holding_) lock_.Abandon(hold_);
  }
  SequenceRead(const SequenceRead &) = delete;
  SequenceRead &operator=(const SequenceRead &) = delete;

  bool Again() {
    if (holding_ || lock_.sequence_.load(std::memory_order_acquire) == begun_) return false;
    Begin();
    return true;
  }

 private:
  // Failed tries before the reader takes the writer's lock. A reader that
  // overlaps the occasional write reads again once or twice; only writers
  // that leave the value no rest make it take the lock.
  static constexpr int kTries = 3;
  // Looks at a held sequence within one try before the try counts as failed:
  // enough to outwait one hold of a few dozen instructions.
  static constexpr int kLooksPerTry = 128;

  // Notes a resting sequence for the next try, or takes the lock after the
  // last.
  void Begin() {
    while (tries_ < kTries) {
      ++tries_;
      SequenceLock::Backoff backoff;
      for (int look = 0; look < kLooksPerTry; ++look, backoff.Pause()) {
        begun_ = lock_.sequence_.load(std::memory_order_seq_cst);
        if (SequenceLock::Resting(begun_)) return;
      }
    }
    hold_ = lock_.TakeForReader();
    holding_ = true;
  }

  SequenceLock &lock_;
  uint64_t begun_ = 0;
  int tries_ = 0;
  bool holding_ = false;
  SequenceLock::Hold hold_;
};

// Holds a cell's sequence lock for one write; a value write claims it
// (SequenceLock::Claim).
class SCOPED_CAPABILITY SequenceWrite {
 public:
  explicit SequenceWrite(SequenceLock &lock,
                         SequenceLock::Claim claim = SequenceLock::Claim::kClaim) ACQUIRE(lock)
      : lock_(lock), hold_(lock.Lock(claim)) {}
  ~SequenceWrite() RELEASE() {
    if (changed_)
      lock_.Unlock(hold_);
    else
      lock_.Abandon(hold_);
  }
  SequenceWrite(const SequenceWrite &) = delete;
  SequenceWrite &operator=(const SequenceWrite &) = delete;

  // A write that stored nothing (a wait that found another value) leaves
  // the sequence as it was.
  void Unchanged() { changed_ = false; }

 private:
  SequenceLock &lock_;
  const SequenceLock::Hold hold_;
  bool changed_ = true;
};

#endif  // VAR_MODEL_SEQUENCE_LOCK_H_
