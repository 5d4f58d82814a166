// recording_log.cpp: a log library for tests. It keeps every message it is
// given, in order, a block of them as its messages one by one, and lets the
// test read them back through the functions below, which a test resolves
// from the loaded library.
#include <cstring>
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
int blocks = 0;

}  // namespace

extern "C" {

LUMBRA_API int traces(int level, const char *text) noexcept {
  std::lock_guard<std::mutex> hold(mutex);
  messages.push_back({level, text != nullptr ? text : ""});
  return 0;
}

LUMBRA_API int traces_many(int level, const char *texts, size_t size) noexcept {
  if (texts == nullptr || size == 0 || texts[size - 1] != '\0') return -1;
  std::lock_guard<std::mutex> hold(mutex);
  ++blocks;
  for (const char *at = texts; at < texts + size; at += strlen(at) + 1)
    messages.push_back({level, at});
  return 0;
}

// How many blocks traces_many was given.
LUMBRA_API int recorded_blocks() {
  std::lock_guard<std::mutex> hold(mutex);
  return blocks;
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
  blocks = 0;
}

}  // extern "C"
