// recording_log.cpp: a log library for tests. It keeps every message it is
// given, in order, and lets the test read them back through the functions
// below, which a test resolves from the loaded library.
#include <mutex>
#include <string>
#include <vector>

#include "lumbra.h"

namespace {

struct Message {
  int level;
  std::string text;
};

std::mutex mutex;
std::vector<Message> messages;

}  // namespace

extern "C" {

LUMBRA_API int traces(int level, const char *text) noexcept {
  std::lock_guard<std::mutex> hold(mutex);
  messages.push_back({level, text != nullptr ? text : ""});
  return 0;
}

LUMBRA_API int recorded_count() {
  std::lock_guard<std::mutex> hold(mutex);
  return static_cast<int>(messages.size());
}

LUMBRA_API int recorded_level(int index) {
  std::lock_guard<std::mutex> hold(mutex);
  return messages.at(index).level;
}

// The text stays valid until recorded_clear().
LUMBRA_API const char *recorded_text(int index) {
  std::lock_guard<std::mutex> hold(mutex);
  return messages.at(index).text.c_str();
}

LUMBRA_API void recorded_clear() {
  std::lock_guard<std::mutex> hold(mutex);
  messages.clear();
}

}  // extern "C"
