/*
 * severity.h: what a caller's level number means to the log.
 *
 * Callers speak in numbers (1 error ... 5 information, anything else debug);
 * the log filters and names messages by severity. This is the one place
 * that maps between the two and to spdlog's levels.
 */
#ifndef LUMBRA_SRC_SEVERITY_H
#define LUMBRA_SRC_SEVERITY_H

#include <optional>
#include <string_view>

#include <spdlog/common.h>

namespace lumbra {

// Most severe first, so that "kept" means severity <= threshold.
enum class Severity { kError, kWarning, kNotice, kInfo, kDebug };

Severity SeverityOfLevel(int level);

// The name written into each line, and accepted in LUMBRA_LEVEL.
std::string_view SeverityName(Severity severity);

spdlog::level::level_enum SpdlogLevel(Severity severity);

// "1".."5" or a name (any case); nothing for any other text.
std::optional<Severity> ParseSeverity(std::string_view text);

}  // namespace lumbra

#endif  // LUMBRA_SRC_SEVERITY_H
