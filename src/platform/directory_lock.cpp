// directory_lock.cpp: see directory_lock.h.
#include "platform/directory_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/portable_path.h"

namespace {

constexpr char kLockFileName[] = "varhost.lock";
constexpr mode_t kLockFileMode = 0644;
constexpr std::size_t kPidTextSize = 32;

std::string ErrorText(int error) { return std::strerror(error); }

// The pid the holder wrote, as text; empty when there is none yet.
std::string HolderPid(int fd) {
  char text[kPidTextSize] = {};
  // Reads one byte less than the buffer holds, from offset 0 whatever the descriptor's position.
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return {};
  std::string_view pid(text, static_cast<std::size_t>(got));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\0')) pid.remove_suffix(1);
  return std::string(pid);
}

bool WritePid(int fd) {
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptying the file first keeps the tail of a longer old pid out: "99\n" written over "12345\n"
  // would leave "99\n45\n".
  return ftruncate(fd, 0) == 0 &&
         pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
}

constexpr char kCurrentDirectory[] = ".";

}  // namespace

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor gives up the lock; the file itself stays, and its presence alone blocks
  // nobody.
  if (fd_ >= 0) close(fd_);
}

std::string DirectoryLock::Acquire(const std::string &directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return "cannot make the data directory " + directory + ": " + error.message();
  const std::string path = directory + "/" + kLockFileName;
  // Opened without O_TRUNC, because the lock is not yet held and truncating would wipe the pid of
  // a running holder. O_CLOEXEC keeps a program started by exec from inheriting the descriptor,
  // and the lock with it.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (fd < 0) return "cannot open " + path + ": " + ErrorText(errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, since HolderPid and close may change errno.
    const int lock_error = errno;
    const std::string pid = HolderPid(fd);
    close(fd);
    if (lock_error != EWOULDBLOCK) return "cannot lock " + path + ": " + ErrorText(lock_error);
    return "another varhost (pid " + (pid.empty() ? std::string("unknown") : pid) + ") uses " +
           directory;
  }
  if (!WritePid(fd)) {
    const int write_error = errno;
    close(fd);
    return "cannot write " + path + ": " + ErrorText(write_error);
  }
  // Kept only after both the lock and the pid are in place; each failure above closes its own
  // descriptor.
  fd_ = fd;
  return {};
}

std::string DirectoryOfFile(const char *path) {
  // The separators are mapped first, so "data\var.dat" gives "data"; unmapped, the whole text
  // would count as a bare file name here.
  const std::string parent = std::filesystem::path(PortablePath(path)).parent_path().string();
  return parent.empty() ? kCurrentDirectory : parent;
}
