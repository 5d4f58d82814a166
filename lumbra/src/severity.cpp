/*
 * severity.cpp: level numbers, severity names and spdlog levels.
 */
#include "severity.h"

#include <array>
#include <cctype>

namespace lumbra {
namespace {

// Turns a level number or the text of a setting into a Severity, and a Severity into its printed
// name or its spdlog level. ParseSeverity builds on the other functions: one digit goes through
// SeverityOfLevel, and other text is compared with what SeverityName returns, so the names
// accepted and the names written stay the same. No state is kept between calls.
constexpr int kErrorLevel = 1;
constexpr int kWarningLevel = 2;
constexpr int kFirstNoticeLevel = 3;
constexpr int kLastNoticeLevel = 4;
constexpr int kInfoLevel = 5;

// ParseSeverity walks this list, so a severity left out of it would still be printed but no longer
// accepted by name.
constexpr std::array<Severity, 5> kAllSeverities = {
    Severity::kError, Severity::kWarning, Severity::kNotice, Severity::kInfo, Severity::kDebug};

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative value other than EOF, which a
    // plain char above 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Every int gets an answer: 3 and 4 both give kNotice, while 0, -1 and 6 fall through to kDebug.
Severity SeverityOfLevel(int level) {
  if (level == kErrorLevel) return Severity::kError;
  if (level == kWarningLevel) return Severity::kWarning;
  if (level >= kFirstNoticeLevel && level <= kLastNoticeLevel) return Severity::kNotice;
  if (level == kInfoLevel) return Severity::kInfo;
  return Severity::kDebug;
}

std::string_view SeverityName(Severity severity) {
  switch (severity) {
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kNotice: return "notice";
    case Severity::kInfo: return "info";
    case Severity::kDebug: return "debug";
  }
  return "debug";
}

spdlog::level::level_enum SpdlogLevel(Severity severity) {
  switch (severity) {
    case Severity::kError: return spdlog::level::err;
    case Severity::kWarning: return spdlog::level::warn;
    // spdlog has no notice level, so a notice travels as info; only SeverityName tells the two
    // apart.
    case Severity::kNotice:
    case Severity::kInfo: return spdlog::level::info;
    case Severity::kDebug: return spdlog::level::debug;
  }
  return spdlog::level::debug;
}

std::optional<Severity> ParseSeverity(std::string_view text) {
  // Only 1..5 name a threshold; the other numbers all mean debug to a
  // caller, and a setting that keeps everything is asked for by name.
  if (text.size() == 1 && text[0] >= '0' + kErrorLevel && text[0] <= '0' + kInfoLevel) {
    // "3" gives 3 and so kNotice; "0", "6" and "12" go on to the names, match none and end as
    // nullopt.
    return SeverityOfLevel(text[0] - '0');
  }
  for (Severity severity : kAllSeverities) {
    if (EqualsIgnoringCase(text, SeverityName(severity))) return severity;
  }
  return std::nullopt;
}

}  // namespace lumbra
