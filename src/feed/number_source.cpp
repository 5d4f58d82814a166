// number_source.cpp: claiming the source, pausing the owner, and sharing.
#include "feed/number_source.h"

#include "platform/spin_backoff.h"

// The barrier runs after the pause is stored and before the busy mark is
// read: either the owner's second look comes after the barrier, and sees
// the pause, or its mark was stored before it, and is seen here.
bool NumberSource::Pause(uintptr_t owner) {
  if (!owner_.compare_exchange_strong(owner, kPaused, std::memory_order_seq_cst)) return false;
  if (owner == kUnclaimed) return true;  // nobody took a number as owner
  ProcessBarrier();
  for (SpinBackoff backoff; busy_.load(std::memory_order_acquire); backoff()) {
  }
  return true;
}

uint64_t NumberSource::NextSlowly() {
  const uintptr_t self = ThreadToken();
  for (SpinBackoff backoff;;) {
    uintptr_t owner = owner_.load(std::memory_order_acquire);
    uint64_t number;
    if (owner == self) {
      if (TakeAsOwner(&number)) return number;
    } else if (owner == kShared) {
      return TakeShared();
    } else if (owner == kPaused) {
      backoff();
    } else if (owner == kUnclaimed) {
      const uintptr_t claim = ProcessBarrierAvailable() ? self : kShared;
      owner_.compare_exchange_strong(owner, claim, std::memory_order_seq_cst);
    } else if (Pause(owner)) {
      owner_.store(kShared, std::memory_order_release);  // a second writer
    }
  }
}

uint64_t NumberSource::NextForFeed() {
  for (SpinBackoff backoff;;) {
    const uintptr_t owner = owner_.load(std::memory_order_acquire);
    if (owner == kShared) return TakeShared();
    if (owner == kPaused) {
      backoff();
    } else if (Pause(owner)) {
      const uint64_t number = TakeShared();
      owner_.store(owner, std::memory_order_release);
      return number;
    }
  }
}
