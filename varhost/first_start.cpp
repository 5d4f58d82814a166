// first_start.cpp: see first_start.h.
#include "first_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace varhost {
namespace {

// The variable file's version and, for an empty registry, its count: two
// little-endian 32-bit integers.
constexpr int32_t kFileVersion = 2011;
constexpr unsigned char kEmptyFile[] = {
    kFileVersion & 0xff, (kFileVersion >> 8) & 0xff, 0, 0, 0, 0, 0, 0};

std::string Failure(const std::string &what, const std::string &path) {
  return "cannot " + what + " " + path + ": " + std::strerror(errno);
}

// Writes the bytes whole and on disk before the rename makes them the file.
std::string WriteWhole(int fd, const std::string &path) {
  if (write(fd, kEmptyFile, sizeof kEmptyFile) != static_cast<ssize_t>(sizeof kEmptyFile)) {
    return Failure("write", path);
  }
  return fsync(fd) == 0 ? "" : Failure("flush", path);
}

}  // namespace

std::string WriteEmptyVariableFileIfMissing(const std::string &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) == 0 || errno != ENOENT) return "";
  const std::string temporary = path + ".first";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failure("create", temporary);
  std::string problem = WriteWhole(fd, temporary);
  if (close(fd) != 0 && problem.empty()) problem = Failure("close", temporary);
  if (problem.empty() && rename(temporary.c_str(), path.c_str()) != 0) {
    problem = Failure("rename", temporary);
  }
  if (!problem.empty()) unlink(temporary.c_str());
  return problem;
}

}  // namespace varhost
