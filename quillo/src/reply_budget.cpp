// reply_budget.cpp: see reply_budget.h.
#include "reply_budget.h"

#include <cstring>
#include <new>

#include "quillo_protocol.h"

namespace quillo {

// Made on a serving thread, released on the thread that closes the message.
// ZeroMQ's queue orders the two; `handed_over` says so in the language of
// the C++ memory model too, so that every reader of this code (and the
// thread sanitizer, which cannot see inside libzmq) can tell.
// A copied reply's bytes follow it in the same block.
struct ReplyBudget::Outgoing {
  std::string body;  // empty for a copied reply
  ReplyBudget *budget = nullptr;
  Peer *peer = nullptr;
  size_t held = 0;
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
  auto *outgoing = new (::operator new(sizeof(Outgoing))) Outgoing();
  outgoing->body = std::move(body);
  outgoing->held = outgoing->body.capacity();
  return HandOver(peer, outgoing, outgoing->body.data(), outgoing->body.size());
}

zmq::message_t ReplyBudget::Copy(Peer *peer, std::string_view bytes) {
  const size_t block = sizeof(Outgoing) + bytes.size();
  auto *outgoing = new (::operator new(block)) Outgoing();
  auto *data = reinterpret_cast<char *>(outgoing + 1);
  std::memcpy(data, bytes.data(), bytes.size());
  outgoing->held = block;
  return HandOver(peer, outgoing, data, bytes.size());
}

zmq::message_t ReplyBudget::HandOver(Peer *peer, Outgoing *outgoing, void *data, size_t size) {
  outgoing->budget = this;
  outgoing->peer = peer;
  zmq::message_t message;
  try {
    message.rebuild(data, size, Release, outgoing);
  } catch (...) {
    Free(outgoing);
    throw;
  }
  peer->queued.fetch_add(outgoing->held, std::memory_order_relaxed);
  total_.fetch_add(outgoing->held, std::memory_order_relaxed);
  outgoing->handed_over.store(true, std::memory_order_release);
  return message;
}

void ReplyBudget::Free(Outgoing *outgoing) noexcept {
  outgoing->~Outgoing();
  ::operator delete(outgoing);
}

// Runs on whichever thread closes the message, usually a ZeroMQ I/O thread.
// The peer's count is touched last: once it reads 0 its owner may drop it.
void ReplyBudget::Release(void *, void *hint) noexcept {
  auto *outgoing = static_cast<Outgoing *>(hint);
  (void)outgoing->handed_over.load(std::memory_order_acquire);
  ReplyBudget *budget = outgoing->budget;
  Peer *peer = outgoing->peer;
  const size_t held = outgoing->held;
  Free(outgoing);
  budget->total_.fetch_sub(held, std::memory_order_relaxed);
  peer->queued.fetch_sub(held, std::memory_order_release);
}

}  // namespace quillo
