// stop_signals.cpp: see stop_signals.h.
#include "stop_signals.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace varhost {
namespace {

constexpr long kNanosecondsPerMillisecond = 1000 * 1000;
constexpr long kMillisecondsPerSecond = 1000;

// The constructor blocks this set and Wait takes from the same one; a signal waited for but not
// blocked could still end the process by its default action.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

timespec AsTimespec(std::chrono::milliseconds limit) {
  const long long ms = limit.count();
  // tv_nsec must stay below one second, so whole seconds are split off: 1500 ms becomes 1 s and
  // 500000000 ns.
  return {static_cast<time_t>(ms / kMillisecondsPerSecond),
          static_cast<long>(ms % kMillisecondsPerSecond) * kNanosecondsPerMillisecond};
}

}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool StopSignals::Wait(std::optional<std::chrono::milliseconds> limit) {
  const sigset_t set = StopSet();
  for (;;) {
    int taken;
    if (!limit) {
      taken = sigwaitinfo(&set, nullptr);
    } else {
      const timespec wait = AsTimespec(*limit);
      taken = sigtimedwait(&set, nullptr, &wait);
    }
    // Both calls return the signal's number, which is positive, or -1 with errno set; EAGAIN comes
    // from sigtimedwait when its time has run out.
    if (taken > 0) return true;
    if (errno == EAGAIN) return false;
    // EINTR: another signal, handled elsewhere, woke the wait; wait on.
  }
}

}  // namespace varhost
