// trace.h: the one path by which a message of libvar reaches the log library.
//
// A message is never cut: one that is empty, or does not fit the 1023
// characters of the buffer with its prefix, is dropped whole, as is every
// message while the log library is missing.
#ifndef VAR_FRAME_TRACE_H_
#define VAR_FRAME_TRACE_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

// Levels in use.
enum TraceLevel : int32_t {
  kTraceError = 1,
  kTraceFileWarning = 2,  // a variable file that cannot be opened
  kTraceInfo = 5,
};

// Messages of level 2 and below that name a source file begin with the
// prefix "File:<file> <function>(Line:<line>) ". Answers what the log library
// answers, or VAR_ERR_PARAM when nothing was passed to it.
int32_t write_trace(int32_t level, const char *file, int32_t line, const char *function,
                    const char *format, ...) __attribute__((format(printf, 5, 6)));
int32_t vwrite_trace(int32_t level, const char *file, int32_t line, const char *function,
                     const char *format, va_list args) __attribute__((format(printf, 5, 0)));

// The size of the buffer a message is composed in, terminator included.
constexpr int kTraceLineSize = 1024;

// Hands a message composed already to the log library, as write_trace
// hands the text it composes for a message without a file: dropped when
// it is empty or longer than the buffer allows.
int32_t write_trace_text(int32_t level, const char *text);

// False when the log would drop a message of this level, so that a caller
// that ignores write_trace's answer may skip composing it; true when it
// cannot tell.
bool trace_level_kept(int32_t level);

// Messages of one level, composed already, gathered and handed to the log
// library a batch at a time, so that a caller with a great many of them (a
// start-up reading a million records) pays one lock and one clock read of
// the log per batch instead of per message. Each message is dropped or kept
// as write_trace_text would drop or keep it, and they reach the log in the
// order they were added, with the time of their batch. A log library
// without the batch entry is given them one at a time. The caller flushes
// before it writes any other message that must follow them.
class TraceBatch {
 public:
  explicit TraceBatch(int32_t level);
  ~TraceBatch() { Flush(); }
  TraceBatch(const TraceBatch &) = delete;
  TraceBatch &operator=(const TraceBatch &) = delete;

  // False when the log drops messages of this level: the caller may then
  // spare itself composing them.
  bool kept() const { return kept_; }
  void Add(const char *text, size_t length);
  // Room of kTraceLineSize bytes to compose the next message in, where it
  // is to stay: Commit then adds the first `length` of them as Add would.
  // Composing in place spares a start-up a copy of every line.
  char *Room();
  void Commit(size_t length);
  void Flush();

 private:
  static constexpr size_t kBatchBytes = 16 * 1024;

  const int32_t level_;
  const bool kept_;
  // Messages back to back, each ended by its NUL; null when there was no
  // memory for it, and each message then goes alone.
  std::unique_ptr<char[]> texts_;
  size_t used_ = 0;
  // Where Room lets a message be composed while there is no batch.
  char alone_[kTraceLineSize];
};

#endif  // VAR_FRAME_TRACE_H_
