/*
 * trace_log.cpp: building the logger and writing one message.
 *
 * A line reads "[2024-05-01 12:00:00.123] [notice] text". The level name and
 * the escaped text make up spdlog's payload, which is handed over as data
 * and never read as a format. Every line is flushed as it is written: the
 * log is quiet, and the lines just before a crash are the ones that matter.
 */
#include "trace_log.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "line_escape.h"

namespace lumbra {
namespace {

constexpr char kLoggerName[] = "lumbra";
constexpr char kLinePattern[] = "[%Y-%m-%d %H:%M:%S.%e] %v";
constexpr std::string_view kNameOpen = "[";
constexpr std::string_view kNameClose = "] ";

// spdlog reports a failed write to its error handler, on the writing
// thread, instead of throwing; this carries it back to Write's caller.
thread_local bool write_failed = false;
std::atomic<bool> failure_reported{false};

void OnWriteError(const std::string &message) {
  write_failed = true;
  if (!failure_reported.exchange(true)) {
    std::fprintf(stderr, "lumbra: cannot write the log: %s\n", message.c_str());
  }
}

// A log file that cannot be opened must not silence the log: say so once
// and write to stderr instead.
spdlog::sink_ptr MakeSink(const LogSettings &settings) {
  if (!settings.file.empty()) {
    try {
      return std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          settings.file, settings.file_size, settings.file_count);
    } catch (const std::exception &error) {
      std::fprintf(stderr, "lumbra: cannot open %s (%s); logging to stderr\n",
                   settings.file.c_str(), error.what());
    }
  }
  return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

}  // namespace

TraceLog::TraceLog(const LogSettings &settings)
    : threshold_(settings.threshold),
      logger_(std::make_shared<spdlog::logger>(kLoggerName, MakeSink(settings))) {
  logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>(kLinePattern));
  // Filtering is ours (threshold_), so spdlog passes everything it is given.
  logger_->set_level(spdlog::level::trace);
  logger_->flush_on(spdlog::level::trace);
  logger_->set_error_handler(OnWriteError);
}

TraceLog::~TraceLog() { logger_->flush(); }

bool TraceLog::Write(int level, std::string_view text) {
  const Severity severity = SeverityOfLevel(level);
  if (severity > threshold_) return true;
  const std::string_view name = SeverityName(severity);
  std::string line;
  line.reserve(kNameOpen.size() + name.size() + kNameClose.size() + text.size());
  line.append(kNameOpen).append(name).append(kNameClose);
  AppendEscaped(&line, text);
  write_failed = false;
  logger_->log(SpdlogLevel(severity), spdlog::string_view_t(line.data(), line.size()));
  return !write_failed;
}

TraceLog &TheTraceLog() {
  static TraceLog log(ReadLogSettings());
  return log;
}

}  // namespace lumbra
