/*
 * directory.cpp: parent paths, the "could this place hold a file" test,
 * making missing parents, and flushing directory entries.
 *
 * A rename or a mkdir is durable only once the directory that holds the new
 * entry is flushed, so every directory this layer creates is followed by a
 * flush of its parent, and the save flushes the target's directory after
 * its rename.
 */
#include "directory.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "file_descriptor.h"

namespace halvex {
namespace {

constexpr mode_t kNewDirectoryMode = 0777;

bool IsRoot(const std::string &path) { return path == "/"; }

bool IsDirectory(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory whose parent exists. An existing directory is fine;
// anything else already there is not.
int MakeDirectory(const std::string &dir) {
  if (mkdir(dir.c_str(), kNewDirectoryMode) == 0) return SyncDirectory(ParentOf(dir));
  if (errno == EEXIST && IsDirectory(dir)) return 0;
  return -1;
}

}  // namespace

std::string PortablePath(const char *path) {
  std::string portable(path);
  std::replace(portable.begin(), portable.end(), '\\', '/');
  return portable;
}

std::string ParentOf(const std::string &path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  const size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return "/";
  return path.substr(0, parent_end + 1);
}

bool CouldHoldFile(const std::string &path) {
  std::string ancestor = ParentOf(path);
  for (;;) {
    struct stat st;
    if (stat(ancestor.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) &&
             faccessat(AT_FDCWD, ancestor.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
    }
    // Only a missing ancestor lets the walk go on: ENOTDIR (a file where a
    // directory should be), EACCES and the rest mean no file can go here.
    if (errno != ENOENT || IsRoot(ancestor) || ancestor == ".") return false;
    ancestor = ParentOf(ancestor);
  }
}

int MakeParentDirectories(const std::string &path) {
  const std::string parent = ParentOf(path);
  if (IsDirectory(parent)) return 0;
  // Make each prefix in turn, from the top down; a prefix that exists
  // already costs one failed mkdir.
  for (size_t slash = parent.find('/', 1); slash != std::string::npos;
       slash = parent.find('/', slash + 1)) {
    if (parent[slash - 1] == '/') continue;
    if (MakeDirectory(parent.substr(0, slash)) != 0) return -1;
  }
  return MakeDirectory(parent);
}

int SyncDirectory(const std::string &dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  if (fsync(fd.get()) != 0) return -1;
  return fd.Close();
}

}  // namespace halvex
