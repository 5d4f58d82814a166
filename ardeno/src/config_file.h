/*
 * config_file.h: where the configuration lives, and reading and replacing
 * it through halvex's file objects.
 *
 * The path is looked up at each call: ARDENO_CONFIG when set and not empty,
 * else "config/sys.ini" under the working directory of the moment.
 */
#ifndef ARDENO_SRC_CONFIG_FILE_H
#define ARDENO_SRC_CONFIG_FILE_H

#include <string>
#include <string_view>

namespace ardeno {

std::string ConfigPath();

// The whole file into *text (a missing file is empty); false when it
// cannot be read.
bool ReadConfigFile(const std::string &path, std::string *text);

// Replaces the file atomically, making it and its folder when missing;
// false when the new text is not in place (the old file is then whole).
bool ReplaceConfigFile(const std::string &path, std::string_view text);

}  // namespace ardeno

#endif  // ARDENO_SRC_CONFIG_FILE_H
