// periodic_save.cpp: see periodic_save.h.
#include "frame/periodic_save.h"

#include <system_error>

#include "manage/var_manage.h"

PeriodicSave::PeriodicSave(CVarManage *registry, std::chrono::milliseconds period,
                           SaveReport report, void *context)
    : registry_(registry), period_(period), report_(report), context_(context) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error &) {
    // Not running: running() says so, and var_start reports it.
  }
}

PeriodicSave::~PeriodicSave() {
  {
    MutexLock hold(mutex_);
    stopping_ = true;
  }
  stopped_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

// The deadline is kept across spurious wake-ups, so that a period is whole.
void PeriodicSave::Run() {
  for (;;) {
    const auto deadline = std::chrono::steady_clock::now() + period_;
    {
      MutexLock hold(mutex_);
      for (auto now = std::chrono::steady_clock::now(); !stopping_ && now < deadline;
           now = std::chrono::steady_clock::now())
        stopped_.WaitFor(mutex_, deadline - now);
      if (stopping_) return;
    }
    const int32_t result = registry_->SaveIfDirty();
    if (report_ != nullptr) report_(result, context_);
  }
}
