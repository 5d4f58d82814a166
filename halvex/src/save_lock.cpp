/*
 * save_lock.cpp: the save lock, and the removal of temporary files that
 * died with their saving process.
 */
#include "save_lock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <vector>

#include "directory.h"
#include "halvex.h"
#include "unique_file.h"

namespace halvex {
namespace {

constexpr char kTemporaryInfix[] = ".tmp-";
constexpr char kLockSuffix[] = ".lock";
constexpr mode_t kLockFileMode = 0666;
constexpr int32_t kFailed = -1;

std::string BaseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct DirectoryCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

// The names of the target's temporary files in its directory; false when
// the directory cannot be searched.
bool FindTemporaries(const std::string &target, std::vector<std::string> *found) {
  const std::string directory = ParentOf(target);
  const std::string prefix = BaseName(TemporaryPrefix(target));
  std::unique_ptr<DIR, DirectoryCloser> dir(opendir(directory.c_str()));
  if (dir == nullptr) return errno == ENOENT;
  errno = 0;
  while (const dirent *entry = readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        IsUniqueSuffix(name.substr(prefix.size()))) {
      found->push_back(directory + "/" + std::string(name));
    }
  }
  return errno == 0;
}

}  // namespace

std::string TemporaryPrefix(const std::string &target) { return target + kTemporaryInfix; }

FileDescriptor TakeSaveLock(const std::string &target, SaveLockWait wait, bool *busy) {
  if (busy != nullptr) *busy = false;
  const std::string path = target + kLockSuffix;
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, kLockFileMode));
  if (!fd.valid()) return fd;
  const int operation = wait == SaveLockWait::kWait ? LOCK_EX : LOCK_EX | LOCK_NB;
  while (flock(fd.get(), operation) != 0) {
    if (errno == EINTR) continue;
    if (busy != nullptr) *busy = errno == EWOULDBLOCK;
    return FileDescriptor();
  }
  return fd;
}

}  // namespace halvex

extern "C" {

// The directory is searched before the lock is taken, so that a start-up
// with nothing to clean creates no lock file; the removal itself runs
// under the lock, where no live save can own a temporary file.
int32_t RemoveStaleFiles(const char *path) noexcept try {
  using halvex::kFailed;
  if (path == nullptr || path[0] == '\0') return kFailed;
  const std::string target = halvex::PortablePath(path);
  std::vector<std::string> stale;
  if (!halvex::FindTemporaries(target, &stale)) return kFailed;
  if (stale.empty()) return 0;
  bool busy = false;
  const halvex::FileDescriptor lock =
      halvex::TakeSaveLock(target, halvex::SaveLockWait::kDoNotWait, &busy);
  if (!lock.valid()) return busy ? 0 : kFailed;
  int32_t removed = 0;
  bool whole = true;
  for (const std::string &name : stale) {
    if (unlink(name.c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {  // gone already: its save ended meanwhile
      whole = false;
    }
  }
  return whole ? removed : kFailed;
} catch (...) {
  return halvex::kFailed;
}

}  // extern "C"
