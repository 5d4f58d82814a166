/*
 * kept_copy.cpp: keeping a file aside before it is replaced.
 *
 * The copy is a second hard link to the file, made under a name that did
 * not exist: cheap whatever the size, atomic, and untouched by the rename
 * that later replaces the original's name. Where the file system refuses
 * hard links the bytes are copied instead and flushed.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "directory.h"
#include "file_descriptor.h"
#include "halvex.h"

namespace halvex {
namespace {

constexpr int32_t kKept = 0;
constexpr int32_t kNothingToKeep = 1;
constexpr int32_t kFailed = -1;
constexpr char kKeptInfix[] = ".damaged-";
constexpr char kTimeFormat[] = "%Y%m%dT%H%M%SZ";
constexpr size_t kTimeTextSize = sizeof "YYYYmmddTHHMMSSZ";
// Names tried within one second before giving up.
constexpr int kMaxNamesPerSecond = 100;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr mode_t kPermissionBits = 0777;

std::string KeptNameStem(const std::string &path) {
  char time_text[kTimeTextSize] = {};
  const time_t now = time(nullptr);
  struct tm utc;
  if (gmtime_r(&now, &utc) == nullptr ||
      strftime(time_text, sizeof time_text, kTimeFormat, &utc) == 0) {
    return path + kKeptInfix + "unknown-time";
  }
  return path + kKeptInfix + time_text;
}

bool CopyBytes(int from, int to) {
  char chunk[kCopyChunk];
  for (;;) {
    const ssize_t got = ::read(from, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, chunk + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
}

// Copies the bytes of source into a new file named name; EEXIST in errno
// when the name is taken.
bool CopyFile(const std::string &source, const std::string &name) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st;
  if (!in.valid() || fstat(in.get(), &st) != 0) return false;
  FileDescriptor out(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & kPermissionBits));
  if (!out.valid()) return false;
  if (!CopyBytes(in.get(), out.get()) || fsync(out.get()) != 0 || out.Close() != 0) {
    unlink(name.c_str());
    return false;
  }
  return true;
}

// Links or copies path to name; errno EEXIST when the name is taken.
bool KeepUnder(const std::string &path, const std::string &name) {
  if (link(path.c_str(), name.c_str()) == 0) return true;
  if (errno == EEXIST || errno == ENOENT) return false;
  return CopyFile(path, name);
}

}  // namespace
}  // namespace halvex

extern "C" {

int32_t KeepFileCopy(const char *path, char *kept, int32_t size) noexcept try {
  using namespace halvex;
  if (path == nullptr || path[0] == '\0' || kept == nullptr || size <= 0) return kFailed;
  const std::string target = PortablePath(path);
  struct stat st;
  if (stat(target.c_str(), &st) != 0) return errno == ENOENT ? kNothingToKeep : kFailed;
  const std::string stem = KeptNameStem(target);
  for (int attempt = 1; attempt <= kMaxNamesPerSecond; ++attempt) {
    const std::string name = attempt == 1 ? stem : stem + "-" + std::to_string(attempt);
    if (name.size() >= static_cast<size_t>(size)) return kFailed;
    if (KeepUnder(target, name)) {
      if (SyncDirectory(ParentOf(target)) != 0) return kFailed;
      memcpy(kept, name.c_str(), name.size() + 1);
      return kKept;
    }
    if (errno == ENOENT) return kNothingToKeep;
    if (errno != EEXIST) return kFailed;
  }
  return kFailed;
} catch (...) {
  return halvex::kFailed;
}

}  // extern "C"
