// deferred_answer.cpp: see deferred_answer.h.
#include "deferred_answer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quillo {
namespace {

// Pops on a deferred call find nothing: its request has gone.
const IncomingRequest kNoRequest;

int MakeEventFd() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

DeferredCall::DeferredCall(std::shared_ptr<AnswerQueue> queue, void *peer, uint32_t request_id)
    : CallContext(kNoRequest), queue_(std::move(queue)), peer_(peer), request_id_(request_id) {}

void DeferredCall::Answer(int answer) {
  answer_ = answer;
  // Held here: once given, the call may be gone, and with it its reference.
  const std::shared_ptr<AnswerQueue> queue = std::move(queue_);
  if (!queue->Give(this)) delete this;
}

AnswerQueue::AnswerQueue() : fd_(MakeEventFd()) {}

AnswerQueue::~AnswerQueue() {
  Close();
  close(fd_);
}

// The wake-up is written under the lock, so that the serving thread cannot
// take the call and stop in between.
bool AnswerQueue::Give(DeferredCall *call) {
  std::lock_guard hold(mutex_);
  if (closed_) return false;
  answered_.push_back(call);
  if (answered_.size() == 1) {
    const uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  return true;
}

std::vector<DeferredCall *> AnswerQueue::Take() {
  std::vector<DeferredCall *> taken;
  std::lock_guard hold(mutex_);
  uint64_t count;
  (void)!read(fd_, &count, sizeof count);
  taken.swap(answered_);
  return taken;
}

void AnswerQueue::Close() {
  std::vector<DeferredCall *> left;
  {
    std::lock_guard hold(mutex_);
    closed_ = true;
    left.swap(answered_);
  }
  for (DeferredCall *call : left) delete call;
}

bool DeferredBound::Take() {
  if (used_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
  used_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

}  // namespace quillo
