// scoped_lock.h: holds one of halvex's recursive locks for a scope.
//
// Every lock hold in libvar goes through this, so that no early return can
// leave the data lock or the value lock held.
#ifndef VAR_PLATFORM_SCOPED_LOCK_H_
#define VAR_PLATFORM_SCOPED_LOCK_H_

#include "halvex.h"

class ScopedLock {
 public:
  explicit ScopedLock(sys_lock lock) : lock_(lock) { sys_EnterCriticalSection(lock_); }
  ~ScopedLock() { sys_LeaveCriticalSection(lock_); }

  ScopedLock(const ScopedLock &) = delete;
  ScopedLock &operator=(const ScopedLock &) = delete;

 private:
  sys_lock lock_;
};

#endif  // VAR_PLATFORM_SCOPED_LOCK_H_
