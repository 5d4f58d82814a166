// ipc_socket_file.cpp: see ipc_socket_file.h.
#include "ipc_socket_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace quillo {
namespace {

// Ties an ipc socket file to the host that locked it. Claim takes the lock and remembers the path,
// Bound records the device and inode of the file found there, and the destructor unlinks the path
// only if it still leads to that same file. Bound does nothing until a Claim has stored a path.
constexpr std::string_view kIpcScheme = "ipc://";
constexpr char kAbstractSocketMark = '@';
// ZeroMQ's wildcard: a fresh file of its own choosing, which no one else can hold.
constexpr std::string_view kWildcard = "*";
constexpr std::string_view kLockSuffix = ".lock";
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

}  // namespace

bool IpcSocketFile::Claim(const std::string &endpoint, std::string *error) {
  if (!endpoint.starts_with(kIpcScheme)) return true;
  const std::string path = endpoint.substr(kIpcScheme.size());
  if (path.empty() || path.front() == kAbstractSocketMark || path == kWildcard) return true;
  const std::string lock_path = path + std::string(kLockSuffix);
  halvex::FileDescriptor lock(
      open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, kOwnerOnly));
  if (!lock.valid()) {
    *error = "cannot open the lock " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  // LOCK_NB fails at once instead of waiting for the holder. flock locks belong to the open file,
  // so a second claim within one process is refused too.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? "another host serves " + path + " (it holds " + lock_path + ")"
                                  : "cannot lock " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  // Set only once the lock is held, so a first claim that fails leaves nothing for Bound to
  // record.
  path_ = path;
  lock_ = std::move(lock);
  return true;
}

void IpcSocketFile::Bound() {
  struct stat status;
  if (path_.empty() || lstat(path_.c_str(), &status) != 0) return;
  bound_ = true;
  device_ = status.st_dev;
  inode_ = status.st_ino;
}

IpcSocketFile::~IpcSocketFile() {
  struct stat status;
  if (!bound_ || lstat(path_.c_str(), &status) != 0) return;
  // Members are destroyed after this body, so lock_ is still in place during the comparison and
  // the unlink.
  if (status.st_dev == device_ && status.st_ino == inode_) unlink(path_.c_str());
}

}  // namespace quillo
