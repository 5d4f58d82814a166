// first_start.h: the empty variable file varhost writes before a first start.
//
// libvar reads its variable file at var_init and logs, as an error, a file
// it cannot read, a missing one among them; log readers know that message,
// so it stays. A host starting on a fresh data directory is at no fault, so
// varhost first writes an empty registry there, as a save of no variables
// would: the file's version and a count of 0. A file that exists, whole or
// not, is left for libvar to read and judge.
#ifndef VARHOST_FIRST_START_H_
#define VARHOST_FIRST_START_H_

#include <string>

namespace varhost {

// Writes the empty file at path when nothing is there; "" when it did or
// there was no need, else what went wrong. Called with the data directory's
// lock held, so no other host writes there meanwhile.
std::string WriteEmptyVariableFileIfMissing(const std::string &path);

}  // namespace varhost

#endif  // VARHOST_FIRST_START_H_
