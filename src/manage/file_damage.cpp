// file_damage.cpp: noting the first damage of a variable file.
#include "manage/file_damage.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "halvex.h"

// The first byte of what_ doubles as the flag that damage was noted: IsAt and Note test it, and
// Clear resets it so the next Note is kept.
bool FileDamage::IsAt(const char *path) const {
  return what_[0] != '\0' && strcmp(path_, path) == 0;
}

void FileDamage::Note(const char *path, const char *format, ...) {
  if (what_[0] != '\0') return;
  comm_strncpy(path_, path, sizeof path_, 0);
  va_list args;
  va_start(args, format);
  vsnprintf(what_, sizeof what_, format, args);
  va_end(args);
}

void FileDamage::NoteBreakOff(const char *path, int32_t got, int64_t offset, const char *where) {
  if (got < 0) {
    Note(path, "it can't be read at byte %lld", static_cast<long long>(offset));
  } else {
    // A read at offset 100 that got 20 bytes puts the end at byte 120.
    Note(path, "it ends at byte %lld, %s", static_cast<long long>(offset + got), where);
  }
}

void FileDamage::Clear() {
  path_[0] = '\0';
  what_[0] = '\0';
}
