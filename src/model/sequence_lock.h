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
#ifndef VAR_MODEL_SEQUENCE_LOCK_H_
#define VAR_MODEL_SEQUENCE_LOCK_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/thread_annotations.h"

class CAPABILITY("sequence lock") SequenceLock {
 public:
  // Taking the lock is sequentially consistent, so that a writer's later
  // look at the change signal is ordered against readers (change_signal.h);
  // on x86 the exchange is the same instruction either way.
  void Lock() ACQUIRE() {
    uint32_t seen = sequence_.load(std::memory_order_relaxed);
    for (Backoff backoff;; backoff.Pause()) {
      if (Resting(seen) &&
          sequence_.compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst,
                                          std::memory_order_relaxed))
        return;
      seen = sequence_.load(std::memory_order_relaxed);
    }
  }
  // The value changed: readers that overlapped the write read again. The
  // store is sequentially consistent, and so is ReadBegin's load, so that a
  // writer that afterwards finds the registry's dirty mark already set may
  // leave it alone: a save that clears the mark later is sure to read this
  // value (see cpvar::Written).
  void Unlock() RELEASE() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
  }
  // Nothing changed: the sequence goes back, so overlapping readers keep
  // what they read.
  void Abandon() RELEASE() {
    sequence_.store(sequence_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
  }

  // A read section: ReadBegin, the loads, then ReadValid, which tells
  // whether they make one consistent value.
  uint32_t ReadBegin() const ACQUIRE_SHARED() {
    for (Backoff backoff;; backoff.Pause()) {
      const uint32_t seen = sequence_.load(std::memory_order_seq_cst);
      if (Resting(seen)) return seen;
    }
  }
  bool ReadValid(uint32_t begun) const RELEASE_SHARED() {
    return sequence_.load(std::memory_order_acquire) == begun;
  }

 private:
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

  static bool Resting(uint32_t sequence) { return (sequence & 1) == 0; }

  std::atomic<uint32_t> sequence_{0};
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
