// periodic_save.h: the thread that saves what changed every period, for a
// host that started the library with a save interval.
//
// It waits a period, saves if dirty (var_save's work), tells the host's
// report function the result, and waits again. Stopping wakes it and joins
// it, before the registry goes; a save under way finishes first.
#ifndef VAR_FRAME_PERIODIC_SAVE_H_
#define VAR_FRAME_PERIODIC_SAVE_H_

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

class CVarManage;

using SaveReport = void (*)(int32_t result, void *context);

class PeriodicSave {
 public:
  PeriodicSave(CVarManage *registry, std::chrono::milliseconds period, SaveReport report,
               void *context);
  ~PeriodicSave();
  PeriodicSave(const PeriodicSave &) = delete;
  PeriodicSave &operator=(const PeriodicSave &) = delete;

  // False when the thread could not be started: the host then saves only
  // when it asks.
  bool running() const { return thread_.joinable(); }

 private:
  void Run();

  CVarManage *const registry_;
  const std::chrono::milliseconds period_;
  const SaveReport report_;
  void *const context_;
  Mutex mutex_;
  CondVar stopped_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: it starts once everything above is ready
};

#endif  // VAR_FRAME_PERIODIC_SAVE_H_
