// reply_budget.cpp: see reply_budget.h.
#include "reply_budget.h"

#include <memory>

#include "quillo_protocol.h"

namespace quillo {

// Made on a serving thread, released on the thread that closes the message.
// ZeroMQ's queue orders the two; `handed_over` says so in the language of
// the C++ memory model too, so that every reader of this code (and the
// thread sanitizer, which cannot see inside libzmq) can tell.
struct ReplyBudget::Outgoing {
  std::string body;
  ReplyBudget *budget;
  Peer *peer;
  std::atomic<bool> handed_over{false};
};

int ReplyBudget::Admit(const Peer &peer, size_t bytes) const {
  if (bytes <= kSmallReply) return QUILLO_OK;
  const size_t queued = peer.queued.load(std::memory_order_relaxed);
  if (queued > 0 && queued + bytes > peer_limit_) return QUILLO_ERR_BACKLOG;
  const size_t total = total_.load(std::memory_order_relaxed);
  if (total > 0 && total + bytes > total_limit_) return QUILLO_ERR_BUSY;
  return QUILLO_OK;
}

bool ReplyBudget::Hold(size_t bytes) {
  if (held_requests_.fetch_add(bytes, std::memory_order_relaxed) + bytes <= total_limit_)
    return true;
  held_requests_.fetch_sub(bytes, std::memory_order_relaxed);
  return false;
}

zmq::message_t ReplyBudget::Message(Peer *peer, std::string body) {
  auto outgoing = std::make_unique<Outgoing>();
  outgoing->body = std::move(body);
  outgoing->budget = this;
  outgoing->peer = peer;
  const size_t held = outgoing->body.capacity();
  void *data = outgoing->body.data();
  zmq::message_t message(data, outgoing->body.size(), Release, outgoing.get());
  Outgoing *outgoing_ptr = outgoing.release();
  peer->queued.fetch_add(held, std::memory_order_relaxed);
  total_.fetch_add(held, std::memory_order_relaxed);
  outgoing_ptr->handed_over.store(true, std::memory_order_release);
  return message;
}

// Runs on whichever thread closes the message, usually a ZeroMQ I/O thread.
// The peer's count is touched last: once it reads 0 its owner may drop it.
void ReplyBudget::Release(void *, void *hint) noexcept {
  auto *outgoing = static_cast<Outgoing *>(hint);
  (void)outgoing->handed_over.load(std::memory_order_acquire);
  ReplyBudget *budget = outgoing->budget;
  Peer *peer = outgoing->peer;
  const size_t held = outgoing->body.capacity();
  delete outgoing;
  budget->total_.fetch_sub(held, std::memory_order_relaxed);
  peer->queued.fetch_sub(held, std::memory_order_release);
}

}  // namespace quillo
