/*
 * text.cpp: the text copies of the system-services library.
 *
 * Both copies accept a null source as the empty text, so a caller's field is
 * always left terminated. They move rather than copy, so a caller that
 * shifts a text within its own buffer is served too. The last argument of
 * each is reserved; it is accepted and ignored.
 */
#include <cstring>

#include "halvex.h"

extern "C" {

char *comm_strcpy(char *dest, const char *src, int32_t /*flags*/) noexcept {
  if (dest == nullptr) return nullptr;
  if (src == nullptr) {
    dest[0] = '\0';
    return dest;
  }
  std::memmove(dest, src, std::strlen(src) + 1);
  return dest;
}

// Reads at most size - 1 characters of src, so a source without a
// terminator inside that bound is never read past it.
char *comm_strncpy(char *dest, const char *src, int32_t size, int32_t /*flags*/) noexcept {
  if (dest == nullptr) return nullptr;
  if (size <= 0) return dest;
  const size_t room = static_cast<size_t>(size) - 1;
  const size_t length = src == nullptr ? 0 : strnlen(src, room);
  if (length > 0) std::memmove(dest, src, length);
  dest[length] = '\0';
  return dest;
}

}  // extern "C"
