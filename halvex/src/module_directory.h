/*
 * module_directory.h: where the code of this library was loaded from.
 *
 * Libraries are looked for "beside halvex": beside libhalvex.so when the
 * shared library is in use, beside the executable when the static archive
 * is linked into it (as in unit tests).
 */
#ifndef HALVEX_SRC_MODULE_DIRECTORY_H
#define HALVEX_SRC_MODULE_DIRECTORY_H

#include <string>

namespace halvex {

// The directory of the module holding this function, without a trailing
// '/' (the root gives "/"); empty when it cannot be found out.
std::string ModuleDirectory();

}  // namespace halvex

#endif  // HALVEX_SRC_MODULE_DIRECTORY_H
