/*
 * ardeno.cpp: the exported entry points of libardeno.
 *
 * Every call reads the file afresh, so a hand edit or a change of working
 * directory or of ARDENO_CONFIG is seen at the next call. One lock
 * serialises the calls of the process: a modify reads, changes and replaces
 * the file as one step, so concurrent modifies never lose each other's
 * settings. Nothing is thrown across the C boundary.
 *
 * A bad line costs only itself: get_sys_cfg answers from the other lines,
 * and every bad line is reported with its number. modify_sys_cfg refuses a
 * file with bad lines, since a hand edit that went wrong may hold settings
 * that a rewrite would put somewhere the writer did not mean.
 */
#include "ardeno.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "config_file.h"
#include "ini_document.h"
#include "ini_parse.h"
#include "problem_report.h"

namespace {

constexpr int kOk = 0;
constexpr int kBadArgument = -1;
constexpr int kUnusableFile = -2;
constexpr int kRefusedValue = -3;
constexpr int kWriteFailed = -4;
constexpr int kFailed = -5;
constexpr std::size_t kUnreadableFingerprint = 0;
constexpr std::size_t kTooLargeFingerprint = 1;

std::mutex config_mutex;
ardeno::ProblemReport problems;  // guarded by config_mutex
// Every text answered so far, kept until the library is unloaded, so that an
// answer stays valid whatever other threads ask meanwhile. A set holds each
// distinct text once, and its elements never move. (A thread_local copy
// would do as well, but its destructor would pin the library in memory for
// as long as the thread lives, and a host that unloads it means it.)
std::unordered_set<std::string> answers;  // guarded by config_mutex

std::string BadLinesReport(const std::string &path, const ardeno::IniDocument &config) {
  std::string report;
  for (const ardeno::IniProblem &problem : config.problems()) {
    report += path + ": line " + std::to_string(problem.line) + " " + std::string(problem.reason) +
              "; the line is ignored\n";
  }
  if (config.more_problems()) report += path + ": further bad lines are ignored unnamed\n";
  report += path + ": the other lines are used; changes to the file wait until it is mended";
  return report;
}

// The file's settings, or nothing when it cannot be read or is too large;
// then it counts as empty. Each problem is reported once. Requires
// config_mutex.
std::optional<ardeno::IniDocument> LoadConfig(const std::string &path) {
  std::string text;
  switch (ardeno::ReadConfigFile(path, &text)) {
    case ardeno::ReadResult::kRead: break;
    case ardeno::ReadResult::kUnreadable:
      problems.Report(path, "cannot read " + path + "; the configuration is ignored",
                      kUnreadableFingerprint);
      return std::nullopt;
    case ardeno::ReadResult::kTooLarge:
      problems.Report(path,
                      path + " is larger than " + std::to_string(ardeno::kMostConfigBytes) +
                          " bytes, more than a configuration may hold; it is ignored",
                      kTooLargeFingerprint);
      return std::nullopt;
  }
  ardeno::IniDocument config(text);
  if (config.whole()) {
    problems.Forget(path);
  } else {
    problems.Report(path, BadLinesReport(path, config), std::hash<std::string>{}(text));
  }
  return config;
}

}  // namespace

extern "C" const char *get_sys_cfg(const char *section, const char *key) noexcept {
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

extern "C" int modify_sys_cfg(const char *section, const char *key, const char *value) noexcept {
  if (section == nullptr || key == nullptr || value == nullptr || key[0] == '\0') {
    return kBadArgument;
  }
  try {
    const std::lock_guard<std::mutex> hold(config_mutex);
    const std::string path = ardeno::ConfigPath();
    const std::optional<ardeno::IniDocument> config = LoadConfig(path);
    // A file we cannot read, or one with bad lines, may hold settings
    // written by hand that a rewrite would lose or misplace.
    if (!config || !config->whole()) return kUnusableFile;
    if (config->Find(section, key) == value) return kOk;
    const std::optional<std::string> text = config->WithValue(section, key, value);
    if (!text) return kRefusedValue;
    return ardeno::ReplaceConfigFile(path, *text) ? kOk : kWriteFailed;
  } catch (...) {
    return kFailed;
  }
}
