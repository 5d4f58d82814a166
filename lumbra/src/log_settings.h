/*
 * log_settings.h: where the log writes and what it keeps, from the
 * environment.
 *
 * Read once, when the log is first used. A value that cannot be used is
 * reported on stderr and replaced by its default, so a typo never silences
 * the log.
 */
#ifndef LUMBRA_SRC_LOG_SETTINGS_H
#define LUMBRA_SRC_LOG_SETTINGS_H

#include <cstddef>
#include <string>

#include "severity.h"

namespace lumbra {

struct LogSettings {
  std::string file;        // empty: stderr
  std::size_t file_size;   // bytes before the file rotates
  std::size_t file_count;  // rotated files kept beside the current one
  Severity threshold;      // the least severe kind still written
};

LogSettings ReadLogSettings();

}  // namespace lumbra

#endif  // LUMBRA_SRC_LOG_SETTINGS_H
