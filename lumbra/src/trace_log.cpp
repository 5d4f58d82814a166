/*
 * trace_log.cpp: building the logger and writing one message.
 *
 * A line reads "[2024-05-01 12:00:00.123] [notice] text". The level name and
 * the escaped text make up spdlog's payload, which is handed over as data
 * and never read as a format. Warnings and errors are flushed as they are
 * written, so the lines just before a failure are on disk; information
 * lines, which a start-up may write a million of, are queued, written by the
 * log's own thread and flushed in batches: every second, and when the log
 * is unloaded.
 */
#include "trace_log.h"

#include <pthread.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/sinks/rotating_file_sink.h>

#include "buffered_stderr_sink.h"
#include "line_escape.h"
#include "line_format.h"

namespace lumbra {
namespace {

constexpr char kLoggerName[] = "lumbra";
constexpr std::string_view kNameOpen = "[";
constexpr std::string_view kNameClose = "] ";
constexpr auto kFlushInterval = std::chrono::seconds(1);
// A caller waits for room once this much is queued.
constexpr std::size_t kQueuedLinesMax = 16 * 1024;
constexpr std::size_t kQueuedBytesMax = 1024 * 1024;
// The writer is woken once this much waits, and otherwise when it
// flushes: waking it for every line would cost the caller more than
// writing the line itself.
constexpr std::size_t kBatchLines = 4 * 1024;
constexpr std::size_t kBatchBytes = 256 * 1024;
// The file's stream buffer: a start-up writes some 80 MB of lines, and the
// kernel's cost of a write is much the same for 4 KiB as for 256 KiB. A
// warning, a rotation and the flush each second still write it out.
constexpr std::size_t kFileBufferSize = 256 * 1024;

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
spdlog::sink_ptr MakeSink(const LogSettings &settings, char *file_buffer) {
  if (!settings.file.empty()) {
    try {
      // Each file the sink opens (rotation reopens it) writes through the
      // one buffer; the file before was closed first.
      spdlog::file_event_handlers handlers;
      // The log's sink lock already orders every use of the stream, so
      // the stream's own lock, taken at each line, is dropped.
      handlers.after_open = [file_buffer](const spdlog::filename_t &, std::FILE *file) {
        std::setvbuf(file, file_buffer, _IOFBF, kFileBufferSize);
        __fsetlocking(file, FSETLOCKING_BYCALLER);
      };
      return std::make_shared<spdlog::sinks::rotating_file_sink_st>(
          settings.file, settings.file_size, settings.file_count, false, handlers);
    } catch (const std::exception &error) {
      std::fprintf(stderr, "lumbra: cannot open %s (%s); logging to stderr\n",
                   settings.file.c_str(), error.what());
    }
  }
  return std::make_shared<BufferedStderrSink>();
}

// Counts the forks this process came out of, so that telling a child from
// its parent costs no system call per line.
std::atomic<unsigned> forks_behind{0};
void CountFork() { forks_behind.fetch_add(1, std::memory_order_relaxed); }
std::once_flag fork_counting;

// Warnings and errors are written at once; everything else is queued.
bool IsQueued(Severity severity) { return severity > Severity::kWarning; }

}  // namespace

bool TraceLog::Queue::Ready() const {
  return lines.size() >= kBatchLines || texts.size() >= kBatchBytes;
}

bool TraceLog::Queue::Full() const {
  return lines.size() >= kQueuedLinesMax || texts.size() >= kQueuedBytesMax;
}

void TraceLog::Queue::Clear() {
  lines.clear();
  texts.clear();
}

TraceLog::TraceLog(const LogSettings &settings)
    : threshold_(settings.threshold),
      file_buffer_(std::make_unique<char[]>(kFileBufferSize)),
      logger_(
          std::make_shared<spdlog::logger>(kLoggerName, MakeSink(settings, file_buffer_.get()))),
      owner_process_(getpid()) {
  std::call_once(fork_counting, [] { pthread_atfork(nullptr, nullptr, CountFork); });
  forks_at_start_ = forks_behind.load(std::memory_order_relaxed);
  logger_->set_formatter(std::make_unique<LineFormatter>());
  // Filtering is ours (threshold_), so spdlog passes everything it is given.
  logger_->set_level(spdlog::level::trace);
  logger_->flush_on(spdlog::level::warn);
  logger_->set_error_handler(OnWriteError);
  writer_ = std::thread(&TraceLog::WriteQueued, this);
}

TraceLog::~TraceLog() {
  StopWriting();
  std::lock_guard<std::mutex> sinks(sink_mutex_);
  logger_->flush();
}

void TraceLog::WriteQueued() {
  Queue batch;
  auto next_flush = std::chrono::steady_clock::now() + kFlushInterval;
  std::unique_lock<std::mutex> hold(queue_mutex_);
  for (;;) {
    queued_.wait_until(hold, next_flush, [this] { return stopping_ || queue_.Ready(); });
    if (!queue_.lines.empty()) {
      std::swap(batch, queue_);
      writing_ = true;
      hold.unlock();
      room_.notify_all();
      WriteBatch(&batch);
      hold.lock();
      writing_ = false;
      room_.notify_all();
    } else if (stopping_) {
      return;
    }
    if (std::chrono::steady_clock::now() >= next_flush) {
      hold.unlock();
      {
        std::lock_guard<std::mutex> sinks(sink_mutex_);
        logger_->flush();
      }
      hold.lock();
      next_flush = std::chrono::steady_clock::now() + kFlushInterval;
    }
  }
}

void TraceLog::StopWriting() {
  {
    std::lock_guard<std::mutex> hold(queue_mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (owner_process_ == getpid())
    writer_.join();
  else
    writer_.detach();
}

void TraceLog::WriteBatch(Queue *batch) {
  std::lock_guard<std::mutex> sinks(sink_mutex_);
  std::string_view texts = batch->texts;
  for (const QueuedLine &line : batch->lines) {
    const std::string_view queued = texts.substr(0, line.length);
    if (line.block) {
      Messages messages = Messages::Block(queued);
      for (std::string_view text; messages.Next(&text);)
        WriteLine(&composed_, line.severity, text, line.time);
    } else {
      WriteLine(&composed_, line.severity, queued, line.time);
    }
    texts.remove_prefix(line.length);
  }
  batch->Clear();
}

bool TraceLog::WriteLine(std::string *composed, Severity severity, std::string_view text,
                         spdlog::log_clock::time_point time) {
  const std::string_view name = SeverityName(severity);
  composed->clear();
  composed->append(kNameOpen).append(name).append(kNameClose);
  AppendEscaped(composed, text);
  write_failed = false;
  // Straight to the sinks, as the logger itself would hand the line on, with
  // none of its own steps per line: its level passes everything and it keeps
  // no backtrace. What the logger would report goes to the same handler, and
  // the flush that flush_on asks of a warning follows it.
  const spdlog::level::level_enum level = SpdlogLevel(severity);
  const spdlog::details::log_msg message(time, spdlog::source_loc{}, logger_->name(), level,
                                         spdlog::string_view_t(composed->data(), composed->size()));
  for (const spdlog::sink_ptr &sink : logger_->sinks()) {
    if (!sink->should_log(level)) continue;
    try {
      sink->log(message);
    } catch (const std::exception &error) {
      OnWriteError(error.what());
    }
  }
  if (level >= logger_->flush_level()) logger_->flush();
  return !write_failed;
}

bool TraceLog::Keeps(int level) const { return SeverityOfLevel(level) <= threshold_; }

bool TraceLog::Messages::Next(std::string_view *message) {
  if (done_) return false;
  if (!ended_) {
    *message = rest_;
    done_ = true;
    return true;
  }
  if (rest_.empty()) return false;
  const std::size_t end = std::min(rest_.find('\0'), rest_.size());
  *message = rest_.substr(0, end);
  rest_.remove_prefix(std::min(end + 1, rest_.size()));
  return true;
}

// As many whole messages as fit the room, at least one; a single text is
// one part whatever its size.
bool TraceLog::Messages::NextPart(std::size_t room, std::string_view *part) {
  if (done_) return false;
  if (!ended_) return Next(part);
  if (rest_.empty()) return false;
  std::size_t end = rest_.size();
  if (end > room) {
    end = room > 0 ? rest_.rfind('\0', room - 1) : std::string_view::npos;
    if (end == std::string_view::npos) end = rest_.find('\0');
    end = end == std::string_view::npos ? rest_.size() : end + 1;
  }
  *part = rest_.substr(0, end);
  rest_.remove_prefix(end);
  return true;
}

bool TraceLog::Write(int level, std::string_view text) {
  if (!Keeps(level)) return true;
  return WriteMessages(SeverityOfLevel(level), Messages::One(text));
}

bool TraceLog::WriteMany(int level, std::string_view texts) {
  if (!Keeps(level)) return true;
  return WriteMessages(SeverityOfLevel(level), Messages::Block(texts));
}

bool TraceLog::WriteMessages(Severity severity, Messages messages) {
  const auto time = spdlog::log_clock::now();
  if (forks_behind.load(std::memory_order_relaxed) != forks_at_start_) {
    // A child of fork() has no writer, and a lock held at the fork may
    // never be let go: it writes each line at once.
    std::string composed;
    bool written = true;
    std::lock_guard<std::mutex> sinks(sink_mutex_);
    for (std::string_view text; messages.Next(&text);)
      written &= WriteLine(&composed, severity, text, time);
    return written;
  }
  if (!IsQueued(severity)) return WriteAtOnce(severity, messages, time);
  Enqueue(severity, messages, time);
  return true;
}

bool TraceLog::WriteAtOnce(Severity severity, Messages messages,
                           spdlog::log_clock::time_point time) {
  std::unique_lock<std::mutex> hold(queue_mutex_);
  // Once the writer is done with its batch, the lines still queued are
  // written here, before these; the lock, held throughout, keeps every
  // later line behind.
  room_.wait(hold, [this] { return !writing_; });
  WriteBatch(&queue_);
  room_.notify_all();
  bool written = true;
  std::lock_guard<std::mutex> sinks(sink_mutex_);
  for (std::string_view text; messages.Next(&text);)
    written &= WriteLine(&composed_, severity, text, time);
  return written;
}

// A block may hold more than the queue does: the writer is woken as soon as
// a batch is ready, and the rest waits for the room it makes.
void TraceLog::Enqueue(Severity severity, Messages messages, spdlog::log_clock::time_point time) {
  std::unique_lock<std::mutex> hold(queue_mutex_);
  bool ready = false;
  while (!messages.empty()) {
    if (queue_.Full()) {
      queued_.notify_one();
      room_.wait(hold, [this] { return !queue_.Full(); });
    }
    std::string_view text;
    messages.NextPart(QueueRoom(), &text);
    queue_.lines.push_back(QueuedLine{time, severity, text.size(), messages.block()});
    queue_.texts.append(text);
    ready = queue_.Ready();
  }
  hold.unlock();
  if (ready) queued_.notify_one();
}

std::size_t TraceLog::QueueRoom() const {
  return queue_.texts.size() < kQueuedBytesMax ? kQueuedBytesMax - queue_.texts.size() : 0;
}

TraceLog &TheTraceLog() {
  static TraceLog log(ReadLogSettings());
  return log;
}

}  // namespace lumbra
