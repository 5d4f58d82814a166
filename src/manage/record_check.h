// record_check.h: the checks that a caller's record passes before the
// registry creates or updates a variable.
#ifndef VAR_MANAGE_RECORD_CHECK_H_
#define VAR_MANAGE_RECORD_CHECK_H_

#include <cstdint>

#include "var.h"

// VAR_OK, or the first failure in this order: a null record (VAR_ERR_PARAM);
// a name whose first character is not an ASCII letter or '_', or whose later
// characters are not letters, digits or '_' (VAR_ERR_BAD_NAME); a name or
// description of 32 characters or more, or an initial value of 256 or more
// (VAR_ERR_PARAM). A bad name therefore wins over a long one.
int32_t CheckRecord(const var_info *record);

#endif  // VAR_MANAGE_RECORD_CHECK_H_
