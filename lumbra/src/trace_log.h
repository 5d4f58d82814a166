/*
 * trace_log.h: the one logger behind traces().
 *
 * Made on first use from the environment, and destroyed when the library
 * is unloaded, which writes out every line still queued, flushes and closes
 * its file. Lines below warning are queued with the time they were given
 * and formatted, written and flushed (at least once a second) by a writing
 * thread of the log's own, so that a caller that logs a million of them at
 * start-up does not wait for the disk. The queue is bounded: a caller that
 * finds it full waits for room, so no line is ever dropped. A warning or an
 * error is written and flushed on the caller's thread, after every line
 * queued before it (those the writer has not taken are written there too):
 * it is in the file when the call returns, after the lines before it. The logger is never put in
 * spdlog's global registry: nothing of ours is left there to outlive an unload, and a later load
 * starts afresh.
 */
#ifndef LUMBRA_SRC_TRACE_LOG_H
#define LUMBRA_SRC_TRACE_LOG_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/logger.h>

#include "log_settings.h"

namespace lumbra {

class TraceLog {
 public:
  explicit TraceLog(const LogSettings &settings);
  ~TraceLog();

  TraceLog(const TraceLog &) = delete;
  TraceLog &operator=(const TraceLog &) = delete;

  // Writes one line, or queues it, or nothing when the level is filtered
  // out; false when a line written at once could not be written. A queued
  // line that later fails to be written is reported on stderr.
  bool Write(int level, std::string_view text);
  // The same for each of the messages in a block, each ended by its NUL,
  // with one time for them all.
  bool WriteMany(int level, std::string_view texts);
  // Whether a line of this level passes the threshold.
  bool Keeps(int level) const;

 private:
  // Queued lines: their texts back to back in one buffer, so that queueing
  // a line allocates nothing once the buffers have grown. A block's
  // messages are queued as they came, NULs and all, and parted by the
  // writer: the caller that logs a million of them pays one copy per
  // block, not a step per line.
  struct QueuedLine {
    spdlog::log_clock::time_point time;
    Severity severity;
    std::size_t length;
    bool block;  // the text is messages each ended by its NUL
  };
  struct Queue {
    std::vector<QueuedLine> lines;  // one for each message or block
    std::string texts;
    bool Ready() const;  // enough to wake the writer for
    bool Full() const;   // callers wait for room
    void Clear();
  };

  // The messages of one call: a single text, or a block of texts each
  // ended by its NUL.
  class Messages {
   public:
    static Messages One(std::string_view text) { return Messages(text, false); }
    static Messages Block(std::string_view texts) { return Messages(texts, true); }
    bool Next(std::string_view *message);
    // The next part to queue: a single text, or whole messages of a block
    // with their NULs, as many as fit `room` bytes and at least one.
    bool NextPart(std::size_t room, std::string_view *part);
    bool block() const { return ended_; }
    bool empty() const { return done_ || (ended_ && rest_.empty()); }

   private:
    Messages(std::string_view rest, bool ended) : rest_(rest), ended_(ended), done_(false) {}
    std::string_view rest_;
    bool ended_;
    bool done_;
  };

  bool WriteMessages(Severity severity, Messages messages);
  // A warning or an error: written at once, after every line queued.
  bool WriteAtOnce(Severity severity, Messages messages, spdlog::log_clock::time_point time);
  // Less severe lines: queued, waiting for room when the queue is full.
  void Enqueue(Severity severity, Messages messages, spdlog::log_clock::time_point time);
  // The bytes the queue takes before it is full; under queue_mutex_.
  std::size_t QueueRoom() const;

  // The writing thread: writes the queue out batch by batch, flushes at
  // least once a second, and on stopping writes what is left.
  void WriteQueued();
  void StopWriting();
  // Writes out a taken batch, or the queue itself under queue_mutex_, and
  // empties it; takes sink_mutex_.
  void WriteBatch(Queue *batch);
  // Composes the line in the buffer and hands it to spdlog; under
  // sink_mutex_.
  bool WriteLine(std::string *composed, Severity severity, std::string_view text,
                 spdlog::log_clock::time_point time);

  const Severity threshold_;
  // The log file's stream buffer, made before the logger and freed after
  // it, whose sink closes the file.
  const std::unique_ptr<char[]> file_buffer_;
  std::shared_ptr<spdlog::logger> logger_;
  // Held over every use of the logger's sinks, which take no lock of their
  // own: by the writer for a whole batch, not for each line.
  std::mutex sink_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable queued_;  // lines to write, or stopping
  std::condition_variable room_;    // a batch was taken, or written out
  Queue queue_;
  bool writing_ = false;  // a taken batch is being written
  bool stopping_ = false;
  // The line being composed: by the writing thread while writing_, else
  // by the caller that holds queue_mutex_ to write a warning or an error.
  std::string composed_;
  // The process that started the writer: a child made by fork() has no
  // such thread, and must neither wait for it nor queue for it.
  const int owner_process_;
  unsigned forks_at_start_ = 0;  // forks behind the owner
  std::thread writer_;
};

// The process's log, made on the first call.
TraceLog &TheTraceLog();

}  // namespace lumbra

#endif  // LUMBRA_SRC_TRACE_LOG_H
