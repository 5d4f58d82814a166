// stop_signals.cpp: see stop_signals.h.
#include "stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace varhost {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool StopSignals::Wait(std::optional<std::chrono::seconds> limit) {
  const sigset_t set = StopSet();
  for (;;) {
    int taken;
    if (!limit) {
      taken = sigwaitinfo(&set, nullptr);
    } else {
      const timespec wait = {static_cast<time_t>(limit->count()), 0};
      taken = sigtimedwait(&set, nullptr, &wait);
    }
    if (taken > 0) return true;
    if (errno == EAGAIN) return false;
    // EINTR: another signal, handled elsewhere, woke the wait; wait on.
  }
}

}  // namespace varhost
