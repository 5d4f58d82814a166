// host_settings.cpp: see host_settings.h.
#include "host_settings.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace quillo {
namespace {

// Keeps the settings a host sets by call in one map for the whole process, and falls back to the
// environment on lookup. The mutex is held for each use of the map.
std::mutex mutex;
std::map<std::string, std::string> settings;  // guarded by mutex

}  // namespace

void SetHostSetting(const std::string &name, const char *value) {
  std::lock_guard hold(mutex);
  if (value == nullptr) {
    settings.erase(name);
  } else {
    settings[name] = value;
  }
}

std::string SettingText(const char *name) {
  {
    std::lock_guard hold(mutex);
    const auto found = settings.find(name);
    // An entry set to "" still wins here; only an erased or unset name reaches getenv.
    if (found != settings.end()) return found->second;
  }
  const char *value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace quillo
