/*
 * trace_log.h: the one logger behind traces().
 *
 * Made on first use from the environment, and destroyed when the library
 * is unloaded, which flushes and closes its file. Lines below warning are
 * buffered and written out at least once a second by a flushing thread of
 * the log's own; warnings and errors are flushed as they are written. The logger is never put
 * in spdlog's global registry: nothing of ours is left there to outlive an
 * unload, and a later load starts afresh.
 */
#ifndef LUMBRA_SRC_TRACE_LOG_H
#define LUMBRA_SRC_TRACE_LOG_H

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <spdlog/logger.h>

#include "log_settings.h"

namespace lumbra {

class TraceLog {
 public:
  explicit TraceLog(const LogSettings &settings);
  ~TraceLog();

  TraceLog(const TraceLog &) = delete;
  TraceLog &operator=(const TraceLog &) = delete;

  // Writes one line, or nothing when the level is filtered out; false when
  // the line could not be written.
  bool Write(int level, std::string_view text);

 private:
  void FlushPeriodically();
  void StopFlushing();

  const Severity threshold_;
  std::shared_ptr<spdlog::logger> logger_;

  std::mutex flusher_mutex_;
  std::condition_variable flusher_wake_;
  bool stopping_ = false;
  // The process that started the flusher: a child made by fork() has no
  // such thread, and must not wait for it.
  const int owner_process_;
  std::thread flusher_;
};

// The process's log, made on the first call.
TraceLog &TheTraceLog();

}  // namespace lumbra

#endif  // LUMBRA_SRC_TRACE_LOG_H
