// trace.cpp: formatting a message into one fixed buffer and handing it to
// the log library in one call, so that concurrent messages never interleave.
#include "frame/trace.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "frame/companions.h"
#include "var.h"

namespace {

constexpr int kTraceBufferSize = kTraceLineSize;
constexpr int kPrefixMaxLevel = 2;

}  // namespace

int32_t vwrite_trace(int32_t level, const char *file, int32_t line, const char *function,
                     const char *format, va_list args) {
  // Not cleared: snprintf ends what it writes, and only that is passed on.
  char buffer[kTraceBufferSize];
  // Read once into a local, so the pointer tested for null is the one called below.
  const auto traces = companions.log.traces;
  if (level < 0 || traces == nullptr || format == nullptr) return VAR_ERR_PARAM;

  const int room = kTraceBufferSize - 1;
  int prefix = 0;
  if (file != nullptr && level <= kPrefixMaxLevel) {
    prefix = snprintf(buffer, sizeof buffer, "File:%s %s(Line:%d) ", file,
                      function != nullptr ? function : "", line);
    // snprintf answers the length it wanted, not what it wrote, so a cut prefix shows here. A
    // prefix of 1023 would fit but leave no character for the message.
    if (prefix < 0 || prefix >= room) return VAR_ERR_PARAM;
  }
  const int length = vsnprintf(buffer + prefix, kTraceBufferSize - prefix, format, args);
  // After a prefix of 23 characters a message of 1000 passes and one of 1001 is dropped.
  if (length <= 0 || length > room - prefix) return VAR_ERR_PARAM;
  return traces(level, buffer);
}

int32_t write_trace_text(int32_t level, const char *text) {
  const auto traces = companions.log.traces;
  if (level < 0 || traces == nullptr || text == nullptr) return VAR_ERR_PARAM;
  // The scan stops at 1024 bytes, so a longer text counts as 1024 and is refused without being
  // read to its end.
  const size_t length = strnlen(text, kTraceBufferSize);
  if (length == 0 || length >= kTraceBufferSize) return VAR_ERR_PARAM;
  return traces(level, text);
}

bool trace_level_kept(int32_t level) {
  const auto kept = companions.log.traces_kept;
  return kept == nullptr || kept(level) != 0;
}

int32_t write_trace(int32_t level, const char *file, int32_t line, const char *function,
                    const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int32_t result = vwrite_trace(level, file, line, function, format, args);
  va_end(args);
  return result;
}

// Level and log entry are tested once, here: Add and Commit rely on kept_ alone, and a later
// change of the log's level does not reach this batch.
TraceBatch::TraceBatch(int32_t level)
    : level_(level),
      kept_(level >= 0 && companions.log.traces != nullptr && trace_level_kept(level)) {
  if (kept_ && companions.log.traces_many != nullptr)
    texts_.reset(new (std::nothrow) char[kBatchBytes]);
}

void TraceBatch::Add(const char *text, size_t length) {
  if (!kept_ || length == 0 || length >= kTraceBufferSize) return;
  if (texts_ == nullptr) {
    // The text is given by length and may lack a NUL, so a terminated copy is passed on.
    char line[kTraceBufferSize];
    memcpy(line, text, length);
    line[length] = '\0';
    companions.log.traces(level_, line);
    return;
  }
  // The 1 is for the NUL: with 16000 bytes used, a message of 400 needs 16401 of 16384, so the
  // batch goes out first and the message starts at 0.
  if (used_ + length + 1 > kBatchBytes) Flush();
  memcpy(&texts_[used_], text, length);
  texts_[used_ + length] = '\0';
  used_ += length + 1;
}

// Does not advance used_: an Add before Commit would overwrite what was composed here. A batch
// that is not kept still gets writable room, and Commit then drops the message.
char *TraceBatch::Room() {
  if (texts_ == nullptr) return alone_;
  if (used_ + kTraceLineSize > kBatchBytes) Flush();
  return &texts_[used_];
}

// Makes no check for space; it relies on Room having just left 1024 bytes free, NUL included.
void TraceBatch::Commit(size_t length) {
  if (!kept_ || length == 0 || length >= kTraceBufferSize) return;
  if (texts_ == nullptr) {
    alone_[length] = '\0';
    companions.log.traces(level_, alone_);
    return;
  }
  texts_[used_ + length] = '\0';
  used_ += length + 1;
}

// used_ rises only when texts_ exists, so an unbatched object returns at once.
void TraceBatch::Flush() {
  if (used_ == 0) return;
  companions.log.traces_many(level_, texts_.get(), used_);
  used_ = 0;
}
