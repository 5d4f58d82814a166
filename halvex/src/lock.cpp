/*
 * lock.cpp: the recursive locks of the system-services library.
 *
 * A lock is a plain pthread mutex with its holder and a count of the
 * holder's enters beside it. Keeping the count ourselves, rather than using
 * a recursive mutex, lets a leave by a thread that does not hold the lock be
 * refused before it touches the mutex, and keeps every failure an answer:
 * nothing here throws, and no error of the mutex is lost.
 *
 * The holder is read without the mutex by threads that do not hold it. One
 * atomic id, the empty id meaning nobody, keeps that sound with relaxed
 * reads: a thread finds its own id there only between its own enter and
 * its own last leave.
 */
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <thread>

#include "halvex.h"

namespace {

constexpr int32_t kDone = 0;
constexpr int32_t kRefused = -1;

struct RecursiveLock {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<std::thread::id> holder{};  // empty: nobody holds it
  uint32_t depth = 0;                     // the holder's enters not yet left
};

RecursiveLock *AsLock(sys_lock lock) { return static_cast<RecursiveLock *>(lock); }

bool HeldByCaller(const RecursiveLock &lock) {
  return lock.holder.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

}  // namespace

extern "C" {

sys_lock sys_InitializeCriticalSection(void) noexcept { return new (std::nothrow) RecursiveLock(); }

int32_t sys_EnterCriticalSection(sys_lock handle) noexcept {
  RecursiveLock *lock = AsLock(handle);
  if (lock == nullptr) return kRefused;
  if (HeldByCaller(*lock)) {
    if (lock->depth == std::numeric_limits<uint32_t>::max()) return kRefused;
    ++lock->depth;
    return kDone;
  }
  if (pthread_mutex_lock(&lock->mutex) != 0) return kRefused;
  lock->holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
  lock->depth = 1;
  return kDone;
}

int32_t sys_LeaveCriticalSection(sys_lock handle) noexcept {
  RecursiveLock *lock = AsLock(handle);
  if (lock == nullptr || !HeldByCaller(*lock)) return kRefused;
  if (--lock->depth > 0) return kDone;
  lock->holder.store(std::thread::id(), std::memory_order_relaxed);
  return pthread_mutex_unlock(&lock->mutex) == 0 ? kDone : kRefused;
}

void sys_DeleteCriticalSection(sys_lock handle) noexcept {
  RecursiveLock *lock = AsLock(handle);
  if (lock == nullptr) return;
  pthread_mutex_destroy(&lock->mutex);
  delete lock;
}

}  // extern "C"
