// file_damage.h: what the reader found wrong with a variable file, kept for
// the save that would replace it.
//
// Only the first damage is kept: it is the one a reader of the log needs to
// find in the kept copy. Fixed-size texts, so that noting damage cannot fail
// for want of memory.
#ifndef VAR_MANAGE_FILE_DAMAGE_H_
#define VAR_MANAGE_FILE_DAMAGE_H_

#include <cstdint>

#include "var.h"

class FileDamage {
 public:
  // Whether damage was noted for the file at path.
  bool IsAt(const char *path) const;
  // What was wrong and where, as one phrase ("its count at byte 4 is -1").
  const char *what() const { return what_; }

  // Notes damage of the file at path, unless some was noted already.
  void Note(const char *path, const char *format, ...) __attribute__((format(printf, 3, 4)));
  // Notes a read at offset that answered got (less than asked): an error,
  // or the end of the file at a place described by where.
  void NoteBreakOff(const char *path, int32_t got, int64_t offset, const char *where);
  void Clear();

 private:
  static constexpr int kWhatSize = 160;

  char path_[VAR_TEXT_SIZE] = {};
  char what_[kWhatSize] = {};
};

#endif  // VAR_MANAGE_FILE_DAMAGE_H_
