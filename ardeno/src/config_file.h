/*
 * config_file.h: where the configuration lives, and reading and replacing
 * it through halvex's file objects.
 *
 * The path is looked up at each call: ARDENO_CONFIG when set and not empty
 * (and the program runs without raised privileges), else "config/sys.ini"
 * under the working directory of the moment. A configuration is a text a
 * person edits; one over kMostConfigBytes is refused unread rather than
 * held in memory whole.
 */
#ifndef ARDENO_SRC_CONFIG_FILE_H
#define ARDENO_SRC_CONFIG_FILE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace ardeno {

constexpr std::size_t kMostConfigBytes = 1024 * 1024;

std::string ConfigPath();

enum class ReadResult { kRead, kUnreadable, kTooLarge };

// The whole file into *text (a missing file is empty).
ReadResult ReadConfigFile(const std::string &path, std::string *text);

// Replaces the file atomically, making it and its folder when missing;
// false when the new text is not in place (the old file is then whole),
// and for a text over kMostConfigBytes, which could not be read back.
bool ReplaceConfigFile(const std::string &path, std::string_view text);

}  // namespace ardeno

#endif  // ARDENO_SRC_CONFIG_FILE_H
