// recursive_lock.h: one of halvex's recursive locks, as a capability that the
// thread-safety analysis can follow.
//
// The registry creates and deletes its save lock itself, at fixed points of
// its construction and destruction, so this class does neither on its own.
// halvex may refuse an enter (a lock that was never made, a holder that
// entered too often, a failing mutex): Enter then answers false and the lock
// is not held, so the caller must not go on as if it were. A leave by the
// thread whose enter succeeded is not refused.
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

  [[nodiscard]] bool Enter() TRY_ACQUIRE(true) { return sys_EnterCriticalSection(handle_) == 0; }
  void Leave() RELEASE() { sys_LeaveCriticalSection(handle_); }

 private:
  sys_lock handle_ = nullptr;
};

#endif  // VAR_PLATFORM_RECURSIVE_LOCK_H_
