// file_size.h: the length of a file, to size what reading it will need.
#ifndef VAR_PLATFORM_FILE_SIZE_H_
#define VAR_PLATFORM_FILE_SIZE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/portable_path.h"

// The length in bytes of the file at a path as halvex opens it (each '\'
// read as '/'), or -1 when it cannot be told.
inline int64_t FileSizeOf(const char *path) {
  const std::string portable = PortablePath(path);
  struct stat status;
  if (stat(portable.c_str(), &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

#endif  // VAR_PLATFORM_FILE_SIZE_H_
