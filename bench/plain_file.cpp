// plain_file.cpp: POSIX reads and writes with no layer in between.
#include "plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {
namespace {

constexpr mode_t kFileMode = 0644;

}  // namespace

int64_t FileSize(const std::string &path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// The buffer's size decides how much is read: a longer file succeeds with its first bytes only.
bool ReadWhole(const std::string &path, std::vector<char> &buffer) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = read(fd, buffer.data() + done, buffer.size() - done);
    // Zero means the file ended early; the short count then makes the result false.
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return close(fd) == 0 && done == buffer.size();
}

bool WriteAndSync(const std::string &path, const std::vector<char> &bytes) {
  // The result is ignored because the file may not exist yet.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) break;
    done += static_cast<size_t>(put);
  }
  const bool synced = fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when the write or
  // the sync failed.
  return close(fd) == 0 && synced && done == bytes.size();
}

}  // namespace bench
