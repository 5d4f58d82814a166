/*
 * trace_log.h: the one logger behind traces().
 *
 * Made on first use from the environment, and destroyed when the library
 * is unloaded, which flushes and closes its file. The logger is never put
 * in spdlog's global registry: nothing of ours is left there to outlive an
 * unload, and a later load starts afresh.
 */
#ifndef LUMBRA_SRC_TRACE_LOG_H
#define LUMBRA_SRC_TRACE_LOG_H

#include <memory>
#include <string_view>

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
  const Severity threshold_;
  std::shared_ptr<spdlog::logger> logger_;
};

// The process's log, made on the first call.
TraceLog &TheTraceLog();

}  // namespace lumbra

#endif  // LUMBRA_SRC_TRACE_LOG_H
