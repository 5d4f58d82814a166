/*
 * lock.cpp: the recursive locks of the system-services library.
 *
 * A lock handle is an opaque pointer to a std::recursive_mutex, so that its
 * holder may enter it again (the registry re-enters its data lock from
 * within its own operations). A null handle, which is what a failed
 * initialisation answers, is ignored by every other operation.
 */
#include <mutex>
#include <new>

#include "halvex.h"

namespace {

std::recursive_mutex *AsMutex(sys_lock lock) {
  return static_cast<std::recursive_mutex *>(lock);
}

}  // namespace

extern "C" {

sys_lock sys_InitializeCriticalSection(void) {
  return new (std::nothrow) std::recursive_mutex();
}

void sys_EnterCriticalSection(sys_lock lock) {
  if (lock != nullptr) AsMutex(lock)->lock();
}

void sys_LeaveCriticalSection(sys_lock lock) {
  if (lock != nullptr) AsMutex(lock)->unlock();
}

void sys_DeleteCriticalSection(sys_lock lock) {
  delete AsMutex(lock);
}

}  // extern "C"
