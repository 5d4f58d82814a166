/*
 * log_settings.cpp: LUMBRA_FILE, LUMBRA_FILE_SIZE, LUMBRA_FILE_COUNT and
 * LUMBRA_LEVEL.
 */
#include "log_settings.h"

#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

namespace lumbra {
namespace {

// Turns the four environment variables into one LogSettings. ReadLogSettings() fetches each
// through Variable(), then has ReadCount() check the two numbers and ReadThreshold() the level. A
// number or level that cannot be used is named on stderr and gives way to its default, while the
// file name is passed on untested.
constexpr char kFileVariable[] = "LUMBRA_FILE";
constexpr char kFileSizeVariable[] = "LUMBRA_FILE_SIZE";
constexpr char kFileCountVariable[] = "LUMBRA_FILE_COUNT";
constexpr char kLevelVariable[] = "LUMBRA_LEVEL";

constexpr std::size_t kDefaultFileSize = 10 * 1024 * 1024;
constexpr std::size_t kSmallestFileSize = 1;
constexpr std::size_t kDefaultFileCount = 5;
// spdlog's rotating sink refuses more.
constexpr std::size_t kMaxFileCount = 200000;
constexpr Severity kDefaultThreshold = Severity::kInfo;

// Null when the variable is unset or empty: both mean "use the default".
// A privileged program takes the defaults: whoever starts it must not choose
// the file it writes.
const char *Variable(const char *name) {
  // secure_getenv answers null in a program with raised privileges, so such a program takes the
  // same path as one with the variable unset.
  const char *value = secure_getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void ReportIgnored(const char *name, const char *value) {
  std::fprintf(stderr, "lumbra: ignoring %s=%s; using the default\n", name, value);
}

// Accepts the whole text or nothing. from_chars stops at the first character that is not a digit,
// so 12k leaves stop short of end; -3, a leading space and a number too large for size_t are
// refused too.
std::optional<std::size_t> ParseCount(std::string_view text) {
  std::size_t value = 0;
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::size_t ReadCount(const char *name, std::size_t lowest, std::size_t highest,
                      std::size_t fallback) {
  const char *text = Variable(name);
  if (text == nullptr) return fallback;
  const std::optional<std::size_t> value = ParseCount(text);
  if (!value || *value < lowest || *value > highest) {
    ReportIgnored(name, text);
    return fallback;
  }
  return *value;
}

Severity ReadThreshold() {
  const char *text = Variable(kLevelVariable);
  if (text == nullptr) return kDefaultThreshold;
  const std::optional<Severity> severity = ParseSeverity(text);
  if (!severity) {
    ReportIgnored(kLevelVariable, text);
    return kDefaultThreshold;
  }
  return *severity;
}

}  // namespace

LogSettings ReadLogSettings() {
  LogSettings settings;
  const char *file = Variable(kFileVariable);
  settings.file = file != nullptr ? file : "";
  // The bounds differ: a size of 0 is refused, but a count of 0 is a valid setting.
  settings.file_size = ReadCount(kFileSizeVariable, kSmallestFileSize,
                                 std::numeric_limits<std::size_t>::max(), kDefaultFileSize);
  settings.file_count = ReadCount(kFileCountVariable, 0, kMaxFileCount, kDefaultFileCount);
  settings.threshold = ReadThreshold();
  return settings;
}

}  // namespace lumbra
