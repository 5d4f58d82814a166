// preset_config.cpp: a configuration library for tests, held in memory. The
// test presets values and reads back what the library stored; the values
// survive unloading as long as the test holds the library loaded itself.
// Built twice: with modify_sys_cfg, and without it (CONFIG_GET_ONLY), for
// hosts whose configuration is read-only.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "ardeno.h"

namespace {

std::mutex mutex;
std::map<std::pair<std::string, std::string>, std::string> values;
std::string answer;
int modify_calls = 0;

}  // namespace

extern "C" {

ARDENO_API const char *get_sys_cfg(const char *section, const char *key) noexcept {
  std::lock_guard<std::mutex> hold(mutex);
  const auto found = values.find({section, key});
  if (found == values.end()) return nullptr;
  answer = found->second;
  return answer.c_str();
}

#ifndef CONFIG_GET_ONLY
ARDENO_API int modify_sys_cfg(const char *section, const char *key, const char *value) noexcept {
  std::lock_guard<std::mutex> hold(mutex);
  values[{section, key}] = value;
  ++modify_calls;
  return 0;
}
#endif

ARDENO_API void preset_sys_cfg(const char *section, const char *key, const char *value) {
  std::lock_guard<std::mutex> hold(mutex);
  values[{section, key}] = value;
}

ARDENO_API int preset_modify_calls() {
  std::lock_guard<std::mutex> hold(mutex);
  return modify_calls;
}

}  // extern "C"
