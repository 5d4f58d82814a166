// messages.cpp: the registry's two ways into write_trace.
#include "manage/messages.h"

#include <cstdarg>

#include "frame/trace.h"

namespace {

const char kSourceFile[] = "manage";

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
