// checked_access.h: the one door through which a caller outside the
// registry reaches a variable's value: the exported C functions, the remote
// procedures and the batch procedures all come through here.
//
// A missing variable answers VAR_ERR_NOT_FOUND. A write refuses a locked
// variable with VAR_ERR_LOCKED; otherwise the cell types the value (a text
// that reads as a number is kept as that number) and announces the change
// to the registry's listener. Waits and reads do not look at the lock flag.
// The answers of a library that is down differ between the C functions and
// are theirs to give.
#ifndef VAR_MANAGE_CHECKED_ACCESS_H_
#define VAR_MANAGE_CHECKED_ACCESS_H_

#include <cstdint>

#include "model/cpvar.h"
#include "var.h"

inline int32_t StoreValue(cpvar *cell, const char *text) { return cell->sets(text); }
inline int32_t StoreValue(cpvar *cell, int32_t value) { return cell->seti(value); }
inline int32_t StoreValue(cpvar *cell, double value) { return cell->setd(value); }

template <typename Value>
inline int32_t WriteChecked(cpvar *cell, Value value) {
  if (cell == nullptr) return VAR_ERR_NOT_FOUND;
  return cell->islock() ? VAR_ERR_LOCKED : StoreValue(cell, value);
}

// The text form of the value into a buffer of VAR_TEXT_SIZE bytes.
inline int32_t ReadChecked(cpvar *cell, char *buffer) {
  return cell != nullptr ? cell->gets(buffer) : VAR_ERR_NOT_FOUND;
}

inline int32_t WaitChecked(cpvar *cell, int32_t expected) {
  return cell != nullptr ? cell->wait(expected) : VAR_ERR_NOT_FOUND;
}

#endif  // VAR_MANAGE_CHECKED_ACCESS_H_
