// held_save_lock.h: holds the save lock of a file as a saver elsewhere
// would, through an open file description of its own (flock locks conflict
// between those even within one process).
#ifndef TESTING_HELD_SAVE_LOCK_H_
#define TESTING_HELD_SAVE_LOCK_H_

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

class HeldSaveLock {
 public:
  explicit HeldSaveLock(const std::string &target)
      : fd_(::open((target + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
  }
  ~HeldSaveLock() { Free(); }
  HeldSaveLock(const HeldSaveLock &) = delete;
  HeldSaveLock &operator=(const HeldSaveLock &) = delete;

  void Free() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

#endif  // TESTING_HELD_SAVE_LOCK_H_
