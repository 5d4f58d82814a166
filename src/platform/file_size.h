// file_size.h: the length of a file, to size what reading it will need.
#ifndef VAR_PLATFORM_FILE_SIZE_H_
#define VAR_PLATFORM_FILE_SIZE_H_

#include <sys/stat.h>

#include <cstdint>

// The file's length in bytes, or -1 when it cannot be told.
inline int64_t FileSizeOf(const char *path) {
  struct stat status;
  if (stat(path, &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

#endif  // VAR_PLATFORM_FILE_SIZE_H_
