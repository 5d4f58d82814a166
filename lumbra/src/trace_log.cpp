/*
 * trace_log.cpp: building the logger and writing one message.
 *
 * A line reads "[2024-05-01 12:00:00.123] [notice] text". The level name and
 * the escaped text make up spdlog's payload, which is handed over as data
 * and never read as a format. Warnings and errors are flushed as they are
 * written, so the lines just before a failure are on disk; information
 * lines, which a start-up may write a million of, are flushed in batches:
 * every second, and when the log is unloaded.
 */
#include "trace_log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "buffered_stderr_sink.h"
#include "line_escape.h"

namespace lumbra {
namespace {

constexpr char kLoggerName[] = "lumbra";
constexpr char kLinePattern[] = "[%Y-%m-%d %H:%M:%S.%e] %v";
constexpr std::string_view kNameOpen = "[";
constexpr std::string_view kNameClose = "] ";
constexpr auto kFlushInterval = std::chrono::seconds(1);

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
  return std::make_shared<BufferedStderrSink>();
}

}  // namespace

TraceLog::TraceLog(const LogSettings &settings)
    : threshold_(settings.threshold),
      logger_(std::make_shared<spdlog::logger>(kLoggerName, MakeSink(settings))),
      owner_process_(getpid()) {
  logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>(kLinePattern));
  // Filtering is ours (threshold_), so spdlog passes everything it is given.
  logger_->set_level(spdlog::level::trace);
  logger_->flush_on(spdlog::level::warn);
  logger_->set_error_handler(OnWriteError);
  flusher_ = std::thread(&TraceLog::FlushPeriodically, this);
}

TraceLog::~TraceLog() {
  StopFlushing();
  logger_->flush();
}

void TraceLog::FlushPeriodically() {
  std::unique_lock<std::mutex> hold(flusher_mutex_);
  while (!flusher_wake_.wait_for(hold, kFlushInterval, [this] { return stopping_; })) {
    hold.unlock();
    logger_->flush();
    hold.lock();
  }
}

void TraceLog::StopFlushing() {
  {
    std::lock_guard<std::mutex> hold(flusher_mutex_);
    stopping_ = true;
  }
  flusher_wake_.notify_all();
  if (owner_process_ == getpid())
    flusher_.join();
  else
    flusher_.detach();
}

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
