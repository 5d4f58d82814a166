/*
 * append_file.cpp: the journal's file, and the power-cut test mode.
 *
 * The journal is written by one thread at a time and read back only at
 * start-up, so the object keeps no buffer: each append is one write(2) of a
 * batch that the caller assembled, and sync() is fdatasync(2), which puts
 * the appended bytes and the file's new length on disk.
 */
#include "append_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "directory.h"

namespace halvex {
namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kFailed = -1;
constexpr int kOpenFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
constexpr char kPowerCutVariable[] = "HALVEX_POWER_CUT";
constexpr char kDiskFailVariable[] = "HALVEX_DISK_FAIL";

// The test mode's state; without HALVEX_POWER_CUT only `armed` is read.
struct PowerCut {
  bool armed = false;
  std::mutex lock;
  long long operations_left = 0;
  uint64_t random = 0;
  std::vector<AppendFile *> files;
};

// "OPERATIONS[:SEED]": the cut comes at the OPERATIONS-th append or sync of
// any append file of the process.
PowerCut &Cut() {
  static PowerCut *cut = [] {
    PowerCut *made = new PowerCut;
    const char *text = getenv(kPowerCutVariable);
    if (text == nullptr || *text == '\0') return made;
    char *end = nullptr;
    made->operations_left = strtoll(text, &end, 10);
    made->random = *end == ':' ? strtoull(end + 1, nullptr, 10) : 1;
    made->armed = made->operations_left > 0;
    return made;
  }();
  return *cut;
}

// The failing-disk test mode: from the `from`-th operation on, `count` of
// them fail (every one when `count` is 0); `from` is 0 when the mode is off.
struct DiskFailure {
  long long from = 0;
  long long count = 0;
  std::atomic<long long> operations{0};
};

// Trivially destroyed, so that it is not made on the heap.
DiskFailure &Failure() {
  static DiskFailure failure;
  static const bool read = [] {
    const char *text = getenv(kDiskFailVariable);
    if (text == nullptr) return true;
    char *end = nullptr;
    failure.from = std::max(0LL, strtoll(text, &end, 10));
    if (*end == ':') failure.count = std::max(0LL, strtoll(end + 1, nullptr, 10));
    return true;
  }();
  (void)read;
  return failure;
}

// Counts one operation; true when it is to fail.
bool DiskFails() {
  DiskFailure &failure = Failure();
  if (failure.from <= 0) return false;
  const long long operation = failure.operations.fetch_add(1, std::memory_order_relaxed) + 1;
  return operation >= failure.from &&
         (failure.count == 0 || operation < failure.from + failure.count);
}

// xorshift64: any sequence does, as long as a seed repeats it.
uint64_t NextRandom(uint64_t *state) {
  uint64_t x = *state != 0 ? *state : 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  *state = x;
  return x;
}

// Counts one operation; at the chosen one, cuts every file back and ends
// the process. Called with the cut's lock held, which keeps every other
// append and sync out until the end.
void CountOperation(PowerCut &cut) {
  if (--cut.operations_left > 0) return;
  for (AppendFile *file : cut.files) file->CutBack(NextRandom(&cut.random));
  _exit(HALVEX_POWER_CUT_STATUS);
}

bool WriteAll(int fd, const char *bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t put = ::write(fd, bytes + done, length - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

AppendFile::AppendFile(FileDescriptor fd, int64_t size)
    : fd_(std::move(fd)), size_(size), synced_(size) {
  PowerCut &cut = Cut();
  if (!cut.armed) return;
  std::lock_guard<std::mutex> hold(cut.lock);
  cut.files.push_back(this);
}

AppendFile::~AppendFile() {
  PowerCut &cut = Cut();
  if (!cut.armed) return;
  std::lock_guard<std::mutex> hold(cut.lock);
  cut.files.erase(std::remove(cut.files.begin(), cut.files.end(), this), cut.files.end());
}

int64_t AppendFile::size() {
  std::lock_guard<std::mutex> hold(lengths_);
  return size_;
}

int32_t AppendFile::read_at(int64_t offset, void *buffer, int32_t length) {
  if (offset < 0 || length < 0 || (buffer == nullptr && length > 0)) return kFailed;
  for (;;) {
    const ssize_t got = pread(fd_.get(), buffer, static_cast<size_t>(length), offset);
    if (got < 0 && errno == EINTR) continue;
    return got < 0 ? kFailed : static_cast<int32_t>(got);
  }
}

int32_t AppendFile::append(const void *buffer, int32_t length) {
  if (length < 0 || (buffer == nullptr && length > 0)) return kFailed;
  PowerCut &cut = Cut();
  std::unique_lock<std::mutex> testing;
  if (cut.armed) {
    testing = std::unique_lock<std::mutex>(cut.lock);
    CountOperation(cut);
  }
  if (DiskFails()) return kFailed;
  if (!WriteAll(fd_.get(), static_cast<const char *>(buffer), static_cast<size_t>(length))) {
    return kFailed;
  }
  std::lock_guard<std::mutex> hold(lengths_);
  size_ += length;
  return length;
}

int32_t AppendFile::sync() {
  PowerCut &cut = Cut();
  std::unique_lock<std::mutex> testing;
  if (cut.armed) {
    testing = std::unique_lock<std::mutex>(cut.lock);
    CountOperation(cut);
  }
  if (DiskFails()) return kFailed;
  int64_t size;
  {
    std::lock_guard<std::mutex> hold(lengths_);
    size = size_;
  }
  if (fdatasync(fd_.get()) != 0) return kFailed;
  std::lock_guard<std::mutex> hold(lengths_);
  synced_ = std::max(synced_, size);
  return kOk;
}

void AppendFile::CutBack(uint64_t random) {
  std::lock_guard<std::mutex> hold(lengths_);
  const int64_t unsynced = size_ - synced_;
  const int64_t kept = unsynced > 0 ? static_cast<int64_t>(random % (unsynced + 1)) : 0;
  if (ftruncate(fd_.get(), synced_ + kept) == 0) fdatasync(fd_.get());
}

}  // namespace halvex

extern "C" {

int32_t OpenAppendFile(const char *path, sys_append_file **file) noexcept try {
  if (path == nullptr || file == nullptr || *file != nullptr) return -1;
  const std::string target = halvex::PortablePath(path);
  halvex::FileDescriptor fd(::open(target.c_str(), halvex::kOpenFlags));
  if (!fd.valid()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Reads and appends block as usual once the file is known to be regular.
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  *file = new (std::nothrow) halvex::AppendFile(std::move(fd), st.st_size);
  return *file == nullptr ? -1 : 0;
} catch (const std::bad_alloc &) {
  return -1;
}

int32_t CloseAppendFile(sys_append_file **file) noexcept {
  if (file == nullptr || *file == nullptr) return -1;
  delete static_cast<halvex::AppendFile *>(*file);
  *file = nullptr;
  return 0;
}

// The removal is made durable, so that a power cut cannot bring the file back.
int32_t RemoveFile(const char *path) noexcept try {
  if (path == nullptr || path[0] == '\0') return -1;
  const std::string target = halvex::PortablePath(path);
  if (unlink(target.c_str()) != 0) return errno == ENOENT ? 0 : -1;
  return halvex::SyncDirectory(halvex::ParentOf(target)) == 0 ? 0 : -1;
} catch (const std::bad_alloc &) {
  return -1;
}

}  // extern "C"
