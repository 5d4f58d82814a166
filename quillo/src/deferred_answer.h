// deferred_answer.h: answers that handlers give after they have returned.
//
// A handler that defers (quillo_defer) gets a DeferredCall, which is a call
// context of its own holding the reply made so far, the request's id and
// where the answer goes: the AnswerQueue of the serving thread that ran the
// request. quillo_answer hands the call back through that queue, whose
// eventfd sits in the serving thread's poll set; the serving thread then
// makes the reply and sends it in its peer's order (serving_thread.h).
//
// The queue outlives its serving thread for as long as a call not yet
// answered points at it: a call answered after the thread has stopped is
// let go at once.
//
// DeferredBound counts, for the whole server, the deferred calls not yet
// back and the replies that wait behind them (QUILLO_MAX_DEFERRED).
#ifndef QUILLO_DEFERRED_ANSWER_H_
#define QUILLO_DEFERRED_ANSWER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "call_context.h"

namespace quillo {

class AnswerQueue;

// Made by a serving thread for a handler that defers; owned from then by
// whoever holds the token, until quillo_answer gives it back.
class DeferredCall : public CallContext {
 public:
  // `peer`: what the serving thread knows of the caller, of its own type.
  DeferredCall(std::shared_ptr<AnswerQueue> queue, void *peer, uint32_t request_id);

  template <class Peer>
  Peer *peer() const {
    return static_cast<Peer *>(peer_);
  }
  uint32_t request_id() const { return request_id_; }
  int answer() const { return answer_; }

  // Called once, by quillo_answer; the call is not to be touched after it.
  void Answer(int answer);

 private:
  std::shared_ptr<AnswerQueue> queue_;
  void *peer_;
  uint32_t request_id_;
  int answer_ = 0;
};

// What a serving thread offers the handlers it runs: a way to defer.
class Deferrer {
 public:
  // A token for the call, with the reply pushed so far moved into it; null
  // at the bound.
  virtual DeferredCall *Defer(CallContext &call) = 0;

 protected:
  ~Deferrer() = default;
};

// Deferred calls answered and not yet taken by their serving thread.
class AnswerQueue {
 public:
  // Throws std::system_error when no eventfd can be made.
  AnswerQueue();
  ~AnswerQueue();
  AnswerQueue(const AnswerQueue &) = delete;
  AnswerQueue &operator=(const AnswerQueue &) = delete;

  // Readable while answered calls wait to be taken.
  int fd() const { return fd_; }
  // From any thread; false once the serving thread has stopped.
  bool Give(DeferredCall *call);
  // On the serving thread: every call answered so far, in the order given.
  std::vector<DeferredCall *> Take();
  // On the serving thread, as it stops: what waits is let go, and so is
  // everything given from now on.
  void Close();

 private:
  std::mutex mutex_;
  std::vector<DeferredCall *> answered_;  // guarded by mutex_
  bool closed_ = false;                   // guarded by mutex_
  const int fd_;
};

class DeferredBound {
 public:
  explicit DeferredBound(size_t limit) : limit_(limit) {}
  // One more, unless the bound is reached.
  bool Take();
  void Give() { used_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace quillo

#endif  // QUILLO_DEFERRED_ANSWER_H_
