// trace.h: the one path by which a message of libvar reaches the log library.
//
// A message is never cut: one that is empty, or does not fit the 1023
// characters of the buffer with its prefix, is dropped whole, as is every
// message while the log library is missing.
#ifndef VAR_FRAME_TRACE_H_
#define VAR_FRAME_TRACE_H_

#include <cstdarg>
#include <cstdint>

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

#endif  // VAR_FRAME_TRACE_H_
