// data_lock.h: one varhost for one data directory.
//
// Two hosts saving to one variable file would overwrite each other's
// changes. So a host holds an exclusive lock on the file "varhost.lock" in
// the directory of its variable file for as long as it runs, with its pid
// written in it, and a second host refuses to start. The lock is the
// kernel's (flock): it goes with the process however that ends, so a host
// killed with SIGKILL leaves nothing stale behind.
#ifndef VARHOST_DATA_LOCK_H_
#define VARHOST_DATA_LOCK_H_

#include <string>

namespace varhost {

class DataLock {
 public:
  DataLock() = default;
  ~DataLock();
  DataLock(const DataLock &) = delete;
  DataLock &operator=(const DataLock &) = delete;

  // Takes the lock in directory, making the directory when missing. Empty
  // on success; otherwise what stands in the way (another host and its
  // pid, or an error).
  std::string Acquire(const std::string &directory);

 private:
  int fd_ = -1;
};

}  // namespace varhost

#endif  // VARHOST_DATA_LOCK_H_
