// messages.cpp: the registry's two ways into write_trace.
#include "manage/messages.h"

#include <charconv>
#include <cstdarg>
#include <cstring>

#include "frame/trace.h"

namespace {

const char kSourceFile[] = "manage";

// Appends a text at out, stopping short of end; answers the new end, or
// null when the text did not fit.
char *Append(char *out, const char *end, const char *text) {
  const size_t length = strlen(text);
  if (out == nullptr || length >= static_cast<size_t>(end - out)) return nullptr;
  memcpy(out, text, length);
  return out + length;
}

}  // namespace

// Neither answers whether the message was logged, so a message the log
// would drop is not composed at all: at start-up that is one per record.
void WriteReport(const MessageSite *site, ...) {
  if (!trace_level_kept(site->level)) return;
  va_list args;
  va_start(args, site);
  vwrite_trace(site->level, kSourceFile, site->line, site->function, site->format, args);
  va_end(args);
}

void Inform(const char *format, ...) {
  if (!trace_level_kept(kTraceInfo)) return;
  va_list args;
  va_start(args, format);
  vwrite_trace(kTraceInfo, nullptr, 0, nullptr, format, args);
  va_end(args);
}

// A line that does not fit is dropped whole, as vwrite_trace drops it; a
// record's texts are terminated within their fields, so it always fits.
void InformRecordRead(TraceBatch *lines, int32_t id, const char *name, const char *initval) {
  if (!lines->kept()) return;
  char *line = lines->Room();
  const char *end = line + kTraceLineSize;
  char *at = Append(line, end, "read var:");
  if (at != nullptr) {
    const std::to_chars_result number = std::to_chars(at, const_cast<char *>(end), id);
    at = number.ec == std::errc() ? number.ptr : nullptr;
  }
  at = Append(Append(Append(at, end, " name:"), end, name), end, " initval:");
  at = Append(at, end, initval);
  if (at == nullptr) return;
  lines->Commit(static_cast<size_t>(at - line));
}
