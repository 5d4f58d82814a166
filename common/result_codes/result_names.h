// result_names.h: the names and meanings of libvar's result codes, for the
// peers that print them (varctl, the client library). One table, so that
// every peer says the same about a code.
#ifndef VAR_RESULT_CODES_RESULT_NAMES_H_
#define VAR_RESULT_CODES_RESULT_NAMES_H_

#include <cstdint>

#include "var.h"

namespace var_results {

struct ResultName {
  int32_t code;
  const char *name;
  const char *meaning;
};

inline constexpr ResultName kResultNames[] = {
    {VAR_OK, "VAR_OK", "success"},
    {VAR_ERR_MISSED, "VAR_ERR_MISSED",
     "the journal no longer holds the events after this position"},
    {VAR_ERR_FILE, "VAR_ERR_FILE",
     "the variable file cannot be read or written whole, or has the wrong version"},
    {VAR_ERR_OPEN, "VAR_ERR_OPEN", "the variable file cannot be opened"},
    {VAR_ERR_LOCKED, "VAR_ERR_LOCKED", "the variable is locked against writes by name or id"},
    {VAR_ERR_NAME_EXISTS, "VAR_ERR_NAME_EXISTS", "another variable already has this name"},
    {VAR_ERR_BAD_NAME, "VAR_ERR_BAD_NAME", "the name breaks the name syntax"},
    {VAR_ERR_NOT_FOUND, "VAR_ERR_NOT_FOUND", "no variable has this name or id"},
    {VAR_ERR_NO_TRANSPORT, "VAR_ERR_NO_TRANSPORT",
     "a remote-call function that a handler needs is missing"},
    {VAR_ERR_NOT_INIT, "VAR_ERR_NOT_INIT", "the library is not initialised"},
    {VAR_ERR_WAIT, "VAR_ERR_WAIT", "a wait found the variable not holding the expected integer"},
    {VAR_ERR_PARAM, "VAR_ERR_PARAM", "a missing pointer, an over-long text, or nothing to log"},
};

// The entry of one of libvar's codes, or null for any other number.
inline const ResultName *FindResultName(int32_t code) {
  for (const ResultName &entry : kResultNames) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace var_results

#endif  // VAR_RESULT_CODES_RESULT_NAMES_H_
