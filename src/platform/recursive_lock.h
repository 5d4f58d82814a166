// recursive_lock.h: one of halvex's recursive locks, as a capability that the
// thread-safety analysis can follow.
//
// The registry creates and deletes its two locks itself, at fixed points of
// its construction and destruction, so this class does neither on its own.
// The analysis does not model re-entry: where a locked operation needs
// another, it calls a variant that requires the lock instead of taking it.
#ifndef VAR_PLATFORM_RECURSIVE_LOCK_H_
#define VAR_PLATFORM_RECURSIVE_LOCK_H_

#include "halvex.h"
#include "platform/thread_annotations.h"

class CAPABILITY("mutex") RecursiveLock {
 public:
  void Create() { handle_ = sys_InitializeCriticalSection(); }
  void Delete() {
    sys_DeleteCriticalSection(handle_);
    handle_ = nullptr;
  }
  bool created() const { return handle_ != nullptr; }

  void Enter() ACQUIRE() { sys_EnterCriticalSection(handle_); }
  void Leave() RELEASE() { sys_LeaveCriticalSection(handle_); }

 private:
  sys_lock handle_ = nullptr;
};

#endif  // VAR_PLATFORM_RECURSIVE_LOCK_H_
