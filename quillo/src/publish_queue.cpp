// publish_queue.cpp: see publish_queue.h.
#include "publish_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillo_protocol.h"

namespace quillo {
namespace {

// Both ends are non-blocking: a push never waits on the descriptor, and
// clearing it when it is already clear answers at once.
constexpr int kWakeFlags = EFD_NONBLOCK | EFD_CLOEXEC;

void Wake(int descriptor) {
  const uint64_t one = 1;
  // The counter cannot overflow before the publisher reads it; a failure
  // here leaves the message queued for the next wake-up.
  (void)!write(descriptor, &one, sizeof one);
}

void ClearWake(int descriptor) {
  uint64_t count = 0;
  (void)!read(descriptor, &count, sizeof count);
}

}  // namespace

bool PublishQueue::Open(const std::string &endpoint, size_t limit, std::string *error) {
  halvex::FileDescriptor wake(eventfd(0, kWakeFlags));
  if (!wake.valid()) {
    *error = std::string("cannot make the publisher's wake-up: ") + std::strerror(errno);
    return false;
  }
  std::lock_guard hold(mutex_);
  wake_ = std::move(wake);
  endpoint_ = endpoint;
  limit_ = limit;
  bytes_ = 0;
  messages_.clear();
  open_ = true;
  return true;
}

void PublishQueue::Close() {
  std::lock_guard hold(mutex_);
  open_ = false;
  messages_.clear();
  bytes_ = 0;
  endpoint_.clear();
  (void)wake_.Close();
  subscribers_.store(0, std::memory_order_relaxed);
}

int PublishQueue::Push(const void *data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return QUILLO_ERR_ARGUMENT;
  const size_t size = static_cast<size_t>(length);
  std::lock_guard hold(mutex_);
  if (!open_) return QUILLO_ERR_NOT_SERVING;
  if (size > limit_) return QUILLO_ERR_TOO_LONG;
  if (bytes_ + size > limit_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return QUILLO_ERR_FULL;
  }
  const bool was_empty = messages_.empty();
  messages_.emplace_back(static_cast<const char *>(data), size);
  bytes_ += size;
  if (was_empty) Wake(wake_.get());
  return QUILLO_OK;
}

void PublishQueue::TakeAll(std::deque<std::string> *out) {
  out->clear();
  std::lock_guard hold(mutex_);
  if (!open_) return;
  ClearWake(wake_.get());
  out->swap(messages_);
  bytes_ = 0;
}

int PublishQueue::wake_descriptor() const {
  std::lock_guard hold(mutex_);
  return wake_.get();
}

std::string PublishQueue::endpoint() const {
  std::lock_guard hold(mutex_);
  return endpoint_;
}

}  // namespace quillo
