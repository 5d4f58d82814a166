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
// The sequence has 64 bits, so that no reader can be paused across so many
// writes that the sequence comes round to the value it noted: at one write
// per nanosecond that would take five centuries.
#ifndef VAR_MODEL_SEQUENCE_LOCK_H_
#define VAR_MODEL_SEQUENCE_LOCK_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/thread_annotations.h"

class CAPABILITY("sequence lock") SequenceLock {
 public:
  // Taking the lock is sequentially consistent, so that a writer's later
  // looks at the change signal (change_signal.h) and at the dirty mark
  // (Unlock) are ordered against readers; on x86 the exchange is the same
  // instruction either way. A writer lets a
  // reader that waits for the lock go first (see SequenceRead).
  void Lock() ACQUIRE() { Take(/*before_readers=*/false); }
  // The value changed: readers that overlapped the write read again. A
  // release store is enough, and on x86 it is a plain move where a
  // sequentially consistent one would wait for every store of the hold
  // (the change feed's among them) to leave the core:
  // - a reader that loads this sequence acquires it, and so sees every
  //   store of the hold;
  // - one that loads a value of the hold sees the taking exchange too (the
  //   value stores release and the exchange came before them), so its
  //   second look finds the sequence odd or moved on, and it reads again;
  // - a writer that afterwards finds the registry's dirty mark set may
  //   leave it alone (cpvar::Written) because of the exchange, not of this
  //   store: that exchange and the mark's load are sequentially consistent,
  //   as are a save's clearing of the mark and its first look at the
  //   sequence. If the load saw the mark still set, the clearing comes
  //   after it in the single order of those operations, and so after the
  //   exchange; the save's look then sees the sequence odd, and waits, or
  //   this release, and reads the value.
  void Unlock() RELEASE() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  // Nothing changed: the sequence goes back, so overlapping readers keep
  // what they read.
  void Abandon() RELEASE() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }

 private:
  friend class SequenceRead;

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
  void TakeForReader() {
    readers_waiting_.fetch_add(1, std::memory_order_relaxed);
    Take(/*before_readers=*/true);
    readers_waiting_.fetch_sub(1, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> sequence_{0};
  // Readers waiting to take the lock; writers wait until there are none. A
  // hint only, so relaxed: the lock's exchange orders everything it guards.
  std::atomic<uint32_t> readers_waiting_{0};
};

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
    if (holding_) lock_.Abandon();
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
    lock_.TakeForReader();
    holding_ = true;
  }

  SequenceLock &lock_;
  uint64_t begun_ = 0;
  int tries_ = 0;
  bool holding_ = false;
};

// Holds a cell's sequence lock for one write.
class SCOPED_CAPABILITY SequenceWrite {
 public:
  explicit SequenceWrite(SequenceLock &lock) ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~SequenceWrite() RELEASE() {
    if (changed_)
      lock_.Unlock();
    else
      lock_.Abandon();
  }
  SequenceWrite(const SequenceWrite &) = delete;
  SequenceWrite &operator=(const SequenceWrite &) = delete;

  // A write that stored nothing (a wait that found another value) leaves
  // the sequence as it was.
  void Unchanged() { changed_ = false; }

 private:
  SequenceLock &lock_;
  bool changed_ = true;
};

#endif  // VAR_MODEL_SEQUENCE_LOCK_H_
