// mutex.h: a plain (non-recursive) mutex as a capability that the
// thread-safety analysis can follow, and its scoped hold.
//
// The analysis then proves at compile time that every field marked
// GUARDED_BY a Mutex is touched only with it held, and that no function
// marked REQUIRES is called without it. Taking a Mutex twice on one thread
// deadlocks, so a locked operation that needs another calls a variant that
// REQUIRES the lock instead of one that takes it. CondVar waits on a Mutex
// the caller holds.
#ifndef VAR_PLATFORM_MUTEX_H_
#define VAR_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~MutexLock() RELEASE() { mutex_.Unlock(); }

  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  Mutex &mutex_;
};

class CondVar {
 public:
  // Gives the mutex up until notified or the time has passed (or spuriously)
  // and holds it again on return; the caller tests its condition again.
  template <typename Rep, typename Period>
  void WaitFor(Mutex &mutex, std::chrono::duration<Rep, Period> timeout) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    changed_.wait_for(held, timeout);
    held.release();
  }
  void NotifyAll() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

#endif  // VAR_PLATFORM_MUTEX_H_
