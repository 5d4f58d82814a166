// messages.cpp: the registry's two ways into write_trace.
#include "manage/messages.h"

#include <cstdarg>

#include "frame/trace.h"

namespace {

const char kSourceFile[] = "manage";

}  // namespace

void WriteReport(const MessageSite *site, ...) {
  va_list args;
  va_start(args, site);
  vwrite_trace(site->level, kSourceFile, site->line, site->function, site->format, args);
  va_end(args);
}

void Inform(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vwrite_trace(kTraceInfo, nullptr, 0, nullptr, format, args);
  va_end(args);
}
