// publish_queue.h: the messages a host publishes, on their way to the
// publisher thread.
//
// quillo_publish may be called from any thread, a writer's among them, so
// pushing never waits for anything but this queue's own short lock: the
// message is copied in, and the publisher thread is woken through an
// eventfd only when the queue was empty. The queue is bounded in bytes; a
// message that finds it full is dropped and counted, and the subscribers see
// the gap in whatever numbering the host gives its messages.
//
// The queue lives as long as the library; it is open only while a server
// runs, between Open and Close, and holds the publish endpoint meanwhile.
#ifndef QUILLO_PUBLISH_QUEUE_H_
#define QUILLO_PUBLISH_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "halvex/src/file_descriptor.h"

namespace quillo {

class PublishQueue {
 public:
  PublishQueue() = default;
  PublishQueue(const PublishQueue &) = delete;
  PublishQueue &operator=(const PublishQueue &) = delete;

  // Opens the queue for a server publishing on `endpoint`, with room for
  // `limit` bytes. False, with the reason in *error, when no wake-up
  // descriptor can be made.
  bool Open(const std::string &endpoint, size_t limit, std::string *error);
  // Drops what is queued; pushes answer QUILLO_ERR_NOT_SERVING from now on.
  void Close();

  // A QUILLO_ code: QUILLO_OK when queued, QUILLO_ERR_FULL when dropped.
  int Push(const void *data, int length);

  // Moves every queued message into *out (emptied first) and clears the wake-up.
  void TakeAll(std::deque<std::string> *out);

  // The descriptor that is readable while messages wait; -1 when closed.
  int wake_descriptor() const;
  // The endpoint subscribers connect to; empty when closed.
  std::string endpoint() const;
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Kept by the publisher thread, read by anyone.
  void set_subscribers(int count) { subscribers_.store(count, std::memory_order_relaxed); }
  int subscribers() const { return subscribers_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  bool open_ = false;                 // guarded by mutex_
  size_t limit_ = 0;                  // guarded by mutex_
  size_t bytes_ = 0;                  // guarded by mutex_
  std::deque<std::string> messages_;  // guarded by mutex_
  std::string endpoint_;              // guarded by mutex_
  halvex::FileDescriptor wake_;       // guarded by mutex_
  std::atomic<uint64_t> dropped_{0};
  std::atomic<int> subscribers_{0};
};

}  // namespace quillo

#endif  // QUILLO_PUBLISH_QUEUE_H_
