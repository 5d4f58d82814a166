/*
 * ardeno.cpp: the exported entry points of libardeno.
 *
 * Every call reads the file afresh, so a hand edit or a change of working
 * directory or of ARDENO_CONFIG is seen at the next call. One lock
 * serialises the calls of the process: a modify reads, changes and replaces
 * the file as one step, so concurrent modifies never lose each other's
 * settings. Nothing is thrown across the C boundary.
 */
#include "ardeno.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "config_file.h"
#include "ini_document.h"
#include "problem_report.h"

namespace {

constexpr int kOk = 0;
constexpr int kBadArgument = -1;
constexpr int kUnusableFile = -2;
constexpr int kRefusedValue = -3;
constexpr int kWriteFailed = -4;
constexpr int kFailed = -5;
constexpr std::size_t kUnreadableFingerprint = 0;

std::mutex config_mutex;
ardeno::ProblemReport problems;  // guarded by config_mutex
// Every text answered so far, kept until the library is unloaded, so that an
// answer stays valid whatever other threads ask meanwhile. A set holds each
// distinct text once, and its elements never move. (A thread_local copy
// would do as well, but its destructor would pin the library in memory for
// as long as the thread lives, and a host that unloads it means it.)
std::unordered_set<std::string> answers;  // guarded by config_mutex

// The file's settings, or nothing when it cannot be read or parsed; then
// it counts as empty, and it is reported once. Requires config_mutex.
std::optional<ardeno::IniDocument> LoadConfig(const std::string &path) {
  std::string text;
  if (!ardeno::ReadConfigFile(path, &text)) {
    problems.Report(path, "cannot read " + path + "; the configuration is ignored",
                    kUnreadableFingerprint);
    return std::nullopt;
  }
  ardeno::IniDocument config(text);
  if (config.error_line() != 0) {
    problems.Report(path,
                    path + ": line " + std::to_string(config.error_line()) + " " +
                        std::string(config.error_reason()) +
                        "; the configuration is ignored and the file left as it is",
                    std::hash<std::string>{}(text));
    return std::nullopt;
  }
  problems.Forget(path);
  return config;
}

}  // namespace

extern "C" const char *get_sys_cfg(const char *section, const char *key) {
  if (section == nullptr || key == nullptr) return nullptr;
  try {
    const std::lock_guard<std::mutex> hold(config_mutex);
    const std::optional<ardeno::IniDocument> config = LoadConfig(ardeno::ConfigPath());
    if (!config) return nullptr;
    std::optional<std::string> value = config->Find(section, key);
    if (!value) return nullptr;
    return answers.insert(std::move(*value)).first->c_str();
  } catch (...) {
    return nullptr;
  }
}

extern "C" int modify_sys_cfg(const char *section, const char *key, const char *value) {
  if (section == nullptr || key == nullptr || value == nullptr || key[0] == '\0') {
    return kBadArgument;
  }
  try {
    const std::lock_guard<std::mutex> hold(config_mutex);
    const std::string path = ardeno::ConfigPath();
    const std::optional<ardeno::IniDocument> config = LoadConfig(path);
    // A file we cannot read or parse may hold settings written by hand;
    // replacing it would lose them.
    if (!config) return kUnusableFile;
    if (config->Find(section, key) == value) return kOk;
    const std::optional<std::string> text = config->WithValue(section, key, value);
    if (!text) return kRefusedValue;
    return ardeno::ReplaceConfigFile(path, *text) ? kOk : kWriteFailed;
  } catch (...) {
    return kFailed;
  }
}
