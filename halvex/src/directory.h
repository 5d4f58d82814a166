/*
 * directory.h: the directory work around a file that is read or replaced.
 *
 * Paths here use '/' only: PortablePath() maps every '\' first.
 */
#ifndef HALVEX_SRC_DIRECTORY_H
#define HALVEX_SRC_DIRECTORY_H

#include <string>

namespace halvex {

// The path with every '\' made a '/'.
std::string PortablePath(const char *path);

// The directory part of path: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string ParentOf(const std::string &path);

// Whether a missing file at path could be created: the nearest existing
// ancestor directory must be one this process may write into. Creates
// nothing.
bool CouldHoldFile(const std::string &path);

// Creates the missing directories above path (mode 0777 less the umask),
// making each new entry durable in its parent. 0 on success, -1 otherwise.
int MakeParentDirectories(const std::string &path);

// Flushes the entries of directory dir to disk. 0 on success, -1 otherwise.
int SyncDirectory(const std::string &dir);

}  // namespace halvex

#endif  // HALVEX_SRC_DIRECTORY_H
