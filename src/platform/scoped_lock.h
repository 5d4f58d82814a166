// scoped_lock.h: holds a recursive lock for a scope.
//
// Every lock hold in libvar goes through this, so that no early return can
// leave the data lock held.
#ifndef VAR_PLATFORM_SCOPED_LOCK_H_
#define VAR_PLATFORM_SCOPED_LOCK_H_

#include "platform/recursive_lock.h"
#include "platform/thread_annotations.h"

class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(RecursiveLock &lock) ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
  ~ScopedLock() RELEASE() { lock_.Leave(); }

  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

 private:
  RecursiveLock &lock_;
};

#endif  // VAR_PLATFORM_SCOPED_LOCK_H_
