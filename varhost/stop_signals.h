// stop_signals.h: SIGINT and SIGTERM, taken by waiting instead of by a
// handler, so that nothing runs inside a signal.
//
// Blocking them must come before any thread starts (libvar's remote-call
// threads among them), so that every thread inherits the mask and the
// signals stay pending until the main thread waits for them.
#ifndef VARHOST_STOP_SIGNALS_H_
#define VARHOST_STOP_SIGNALS_H_

#include <chrono>
#include <optional>

namespace varhost {

class StopSignals {
 public:
  StopSignals();  // blocks them in the calling thread
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // True once a stop signal arrived; false when the wait ran out first.
  // Without a limit, waits for as long as it takes.
  bool Wait(std::optional<std::chrono::seconds> limit);
};

}  // namespace varhost

#endif  // VARHOST_STOP_SIGNALS_H_
