/*
 * current_path.cpp: the process's working directory as a fixed-size text.
 *
 * Callers append their own "\sub\file" to the answer, so it carries no
 * trailing separator: the root directory gives the empty text. A directory
 * that does not fit the buffer, or one that no longer exists, gives the
 * empty text rather than a cut one, which would name some other place.
 */
#include <unistd.h>

#include <cstring>

#include "halvex.h"

extern "C" {

int32_t sys_GetCurrentPath(char *path) noexcept {
  if (path == nullptr) return -1;
  if (getcwd(path, SYS_PATH_SIZE) == nullptr) {
    path[0] = '\0';
    return -1;
  }
  const size_t length = std::strlen(path);
  if (length > 0 && path[length - 1] == '/') path[length - 1] = '\0';
  return 0;
}

}  // extern "C"
