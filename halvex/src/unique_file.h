/*
 * unique_file.h: creates a new file under a name no one else holds.
 */
#ifndef HALVEX_SRC_UNIQUE_FILE_H
#define HALVEX_SRC_UNIQUE_FILE_H

#include <sys/types.h>

#include <string>
#include <string_view>

#include "file_descriptor.h"

namespace halvex {

// Creates and opens for writing a new file named prefix followed by random
// characters, with the permission bits mode less the umask. On success sets
// *name to its name; on failure answers an invalid descriptor.
FileDescriptor CreateUniqueFile(const std::string &prefix, mode_t mode, std::string *name);

// Whether text is exactly what CreateUniqueFile appends to a prefix.
bool IsUniqueSuffix(std::string_view text);

}  // namespace halvex

#endif  // HALVEX_SRC_UNIQUE_FILE_H
