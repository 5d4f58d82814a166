/*
 * file_descriptor.h: sole ownership of one open file descriptor.
 *
 * Every descriptor the file layer opens lives in one of these, so that no
 * early return can leak it. Close() is there for the one place that must
 * know whether closing succeeded: a save is not done until its file is
 * closed without error.
 */
#ifndef HALVEX_SRC_FILE_DESCRIPTOR_H
#define HALVEX_SRC_FILE_DESCRIPTOR_H

#include <unistd.h>

namespace halvex {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }

  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor &operator=(FileDescriptor &&other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // 0 when closed cleanly (or nothing was open), -1 when close() failed.
  // The descriptor is given up either way: retrying close() on Linux could
  // close a descriptor another thread has just been given.
  int Close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace halvex

#endif  // HALVEX_SRC_FILE_DESCRIPTOR_H
