// directory_lock.h: one started library for one data directory.
//
// Two hosts saving to one variable file would overwrite each other's
// changes. So a library started with var_start holds an exclusive lock on
// the file "varhost.lock" in the directory of its variable file for as long
// as it runs, with its pid written in it, and a second one refuses to
// start. The lock is the kernel's (flock): it goes with the process however
// that ends, so a host killed with SIGKILL leaves nothing stale behind.
#ifndef VAR_PLATFORM_DIRECTORY_LOCK_H_
#define VAR_PLATFORM_DIRECTORY_LOCK_H_

#include <string>

class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock &) = delete;
  DirectoryLock &operator=(const DirectoryLock &) = delete;

  // Takes the lock in directory, making the directory when missing. Empty
  // on success; otherwise what stands in the way (another host and its
  // pid, or an error).
  std::string Acquire(const std::string &directory);

 private:
  int fd_ = -1;
};

// The directory of a variable file's path ("." for a bare file name).
std::string DirectoryOfFile(const char *path);

#endif  // VAR_PLATFORM_DIRECTORY_LOCK_H_
