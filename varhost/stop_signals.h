// stop_signals.h: the signals that stop varhost (SIGINT, SIGTERM, SIGHUP),
// taken by waiting instead of by a handler, so that nothing runs inside a
// signal; and SIGXFSZ, which is ignored.
//
// Blocking the stop signals must come before any thread starts (libvar's
// remote-call threads among them), so that every thread inherits the mask
// and the signals stay pending until the main thread waits for them.
//
// SIGXFSZ would kill the process when a save reaches the file-size limit,
// losing every change since the last save. Ignored, the write fails with
// EFBIG instead, the save reports it, and the old file stays whole.
#ifndef VARHOST_STOP_SIGNALS_H_
#define VARHOST_STOP_SIGNALS_H_

#include <chrono>
#include <optional>

namespace varhost {

class StopSignals {
 public:
  StopSignals();  // blocks them in the calling thread, ignores SIGXFSZ
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // True once a stop signal arrived; false when the wait ran out first.
  // Without a limit, waits for as long as it takes.
  bool Wait(std::optional<std::chrono::milliseconds> limit);
};

}  // namespace varhost

#endif  // VARHOST_STOP_SIGNALS_H_
