// spin_backoff.h: waiting for another thread's few stores, where a lock
// would cost more than the wait: spin briefly, then yield, in case the
// other thread was preempted.
#ifndef VAR_PLATFORM_SPIN_BACKOFF_H_
#define VAR_PLATFORM_SPIN_BACKOFF_H_

#include <thread>

// Call once per failed look; the first few calls only spin.
class SpinBackoff {
 public:
  void operator()() {
    if (++spins_ > kSpinsBeforeYield) std::this_thread::yield();
  }

 private:
  static constexpr int kSpinsBeforeYield = 64;
  int spins_ = 0;
};

#endif  // VAR_PLATFORM_SPIN_BACKOFF_H_
