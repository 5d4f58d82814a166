/*
 * posix_file.cpp: reading a file, and replacing it atomically.
 *
 * A save never writes the target: it writes "<target>.tmp-<random>" in the
 * same directory (so the final rename stays within one file system, where
 * it is atomic), and only a save whose every step succeeded renames it into
 * place. Any failure removes the temporary file and leaves the target as it
 * was. A process killed mid-save may leave its temporary file behind; the
 * target is whole either way, and RemoveStaleFiles() clears such leftovers
 * once the save lock shows that their owner is gone.
 */
#include "posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "directory.h"
#include "save_lock.h"
#include "unique_file.h"

namespace halvex {
namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFailed = -1;
// Large enough that a file of 328-byte records costs one system call per
// two hundred records, and below the size from which malloc maps fresh
// pages for each object.
constexpr size_t kTransferBufferSize = 64 * 1024;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 0777;
// O_NONBLOCK keeps a FIFO put at the path from stalling the open; the
// descriptor is dropped unless it turns out to be a regular file.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// A path whose last component is empty, "." or ".." names a directory,
// never a file.
bool NamesDirectory(const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

}  // namespace

PosixFile::~PosixFile() { DiscardTemporary(); }

int32_t PosixFile::open(const char *path, int32_t /*version*/) try {
  if (state_ != State::kUnopened || path == nullptr || path[0] == '\0') return kFailed;
  std::string target = PortablePath(path);
  if (NamesDirectory(target) || !MakeBuffer()) return kFailed;
  target_ = std::move(target);
  if (OpenTarget() != kOk) {
    target_.clear();
    return kFailed;
  }
  state_ = State::kReading;
  return kOk;
} catch (const std::bad_alloc &) {
  return kFailed;
}

int32_t PosixFile::OpenTarget() {
  FileDescriptor fd(::open(target_.c_str(), kReadFlags));
  if (!fd.valid()) {
    return errno == ENOENT && CouldHoldFile(target_) ? kOk : kFailed;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kFailed;
  input_ = std::move(fd);
  return kOk;
}

bool PosixFile::MakeBuffer() {
  buffer_.reset(new (std::nothrow) char[kTransferBufferSize]);
  return buffer_ != nullptr;
}

int32_t PosixFile::clear() try {
  if (state_ != State::kReading) return kFailed;
  input_.Close();
  buffer_begin_ = buffer_end_ = 0;
  if (StartSave() != kOk) {
    state_ = State::kSaveFailed;
    return kFailed;
  }
  state_ = State::kSaving;
  return kOk;
} catch (const std::bad_alloc &) {
  state_ = State::kSaveFailed;
  return kFailed;
}

int32_t PosixFile::StartSave() {
  directory_ = ParentOf(target_);
  if (MakeParentDirectories(target_) != 0) return kFailed;
  save_lock_ = TakeSaveLock(target_, SaveLockWait::kWait);
  if (!save_lock_.valid()) return kFailed;
  std::string name;
  FileDescriptor fd = CreateUniqueFile(TemporaryPrefix(target_), kNewFileMode, &name);
  if (!fd.valid()) return kFailed;
  temporary_ = std::move(name);
  // A replaced file keeps its permissions; a new one keeps the umask's.
  struct stat st;
  if (stat(target_.c_str(), &st) == 0 && fchmod(fd.get(), st.st_mode & kPermissionBits) != 0) {
    return kFailed;
  }
  output_ = std::move(fd);
  return kOk;
}

// Serves from the buffer, refilling it as it empties; the answer is short
// only at the end of the file.
int32_t PosixFile::read(void *buffer, int32_t length) {
  if (state_ != State::kReading || length < 0 || (buffer == nullptr && length > 0)) {
    return kFailed;
  }
  if (!input_.valid()) return 0;  // a missing file reads as empty
  char *out = static_cast<char *>(buffer);
  int32_t done = 0;
  while (done < length) {
    if (buffer_begin_ == buffer_end_) {
      const int32_t got = FillBuffer();
      if (got < 0) return kFailed;
      if (got == 0) break;
    }
    const size_t piece = std::min(buffer_end_ - buffer_begin_, static_cast<size_t>(length - done));
    memcpy(out + done, buffer_.get() + buffer_begin_, piece);
    buffer_begin_ += piece;
    done += static_cast<int32_t>(piece);
  }
  return done;
}

// The number of bytes read into the empty buffer, 0 at the end, -1 on error.
int32_t PosixFile::FillBuffer() {
  for (;;) {
    const ssize_t got = ::read(input_.get(), buffer_.get(), kTransferBufferSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kFailed;
    buffer_begin_ = 0;
    buffer_end_ = static_cast<size_t>(got);
    return static_cast<int32_t>(got);
  }
}

int32_t PosixFile::write(const void *buffer, int32_t length) {
  if (state_ != State::kSaving) return kFailed;
  // A write the caller meant to make but could not is a hole in the file,
  // so bad arguments fail the save like an I/O error does.
  if (length < 0 || (buffer == nullptr && length > 0)) {
    state_ = State::kSaveFailed;
    return kFailed;
  }
  if (length == 0) return 0;
  const char *in = static_cast<const char *>(buffer);
  const size_t size = static_cast<size_t>(length);
  // What does not fit beside the buffered bytes goes out now: the buffer
  // first, then a piece too big for it directly.
  if (buffer_end_ + size > kTransferBufferSize) {
    if (!FlushBuffer() || (size >= kTransferBufferSize && !WriteOut(in, size))) {
      state_ = State::kSaveFailed;
      return kFailed;
    }
    if (size >= kTransferBufferSize) return length;
  }
  memcpy(buffer_.get() + buffer_end_, in, size);
  buffer_end_ += size;
  return length;
}

bool PosixFile::FlushBuffer() {
  const size_t pending = buffer_end_;
  buffer_end_ = 0;
  return WriteOut(buffer_.get(), pending);
}

bool PosixFile::WriteOut(const char *bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(output_.get(), bytes + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

int32_t PosixFile::Release() {
  const State state = state_;
  state_ = State::kReleased;
  input_.Close();
  switch (state) {
    case State::kSaving: return CommitSave();
    case State::kSaveFailed: DiscardTemporary(); return kFailed;
    case State::kUnopened:
    case State::kReading: return kOk;
    case State::kReleased: break;
  }
  return kFailed;
}

void PosixFile::Abandon() {
  state_ = State::kReleased;
  input_.Close();
  DiscardTemporary();
}

// The order matters: the data must be on disk before the rename makes it
// the target, and the rename is durable only once the directory is flushed.
int32_t PosixFile::CommitSave() {
  if (!FlushBuffer() || fsync(output_.get()) != 0 || output_.Close() != 0 ||
      rename(temporary_.c_str(), target_.c_str()) != 0) {
    DiscardTemporary();
    return kFailed;
  }
  temporary_.clear();
  // The new file is in place now; a failed flush of the directory still
  // fails the save, as the rename might not survive a power cut.
  const int32_t result = SyncDirectory(directory_) == 0 ? kOk : kFailed;
  save_lock_.Close();
  return result;
}

// The temporary file goes before the save lock: a cleaner that takes the
// lock next must not find it.
void PosixFile::DiscardTemporary() {
  output_.Close();
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    temporary_.clear();
  }
  save_lock_.Close();
}

}  // namespace halvex
