// reply_budget.h: the bytes of replies that wait in ZeroMQ's queues.
//
// A reply leaves the server as one message whose bytes ZeroMQ holds until
// it has written them to the peer; its free function tells us when. Until
// then the memory it holds (its buffer's capacity, not only its length)
// counts against the peer that asked and against the server as a whole, so a peer that asks and
// never reads, or many peers asking for large listings at once, are refused before they exhaust the
// host's memory.
//
// One reply is always let through when nothing else waits: a bound lower
// than the largest reply must not make that reply impossible. Small replies
// (a result, a value) always pass: ZeroMQ's own limit of messages queued for
// a peer bounds them, and a peer refused a listing can still be answered.
#ifndef QUILLO_REPLY_BUDGET_H_
#define QUILLO_REPLY_BUDGET_H_

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include <zmq.hpp>

namespace quillo {

class ReplyBudget {
 public:
  // What one peer has queued. Owned by its serving thread, which may drop it
  // only while nothing is queued.
  struct Peer {
    std::atomic<size_t> queued{0};
  };

  // Replies of at most this many bytes are always admitted.
  static constexpr size_t kSmallReply = 4096;

  ReplyBudget(size_t peer_limit, size_t total_limit)
      : peer_limit_(peer_limit), total_limit_(total_limit) {}

  // QUILLO_OK when a reply of `bytes` may be queued for the peer, else
  // QUILLO_ERR_BACKLOG (the peer's own limit) or QUILLO_ERR_BUSY (the server's).
  int Admit(const Peer &peer, size_t bytes) const;

  // A message that owns the body and gives its bytes back once ZeroMQ is done.
  zmq::message_t Message(Peer *peer, std::string body);
  // The same for a copy of a small body, made in one allocation with its
  // bookkeeping and counted by that block's size, so that the caller's buffer
  // can serve again.
  zmq::message_t Copy(Peer *peer, std::string_view bytes);

  // Requests kept unrun while their peer's reply waits have a bound of the
  // same size of their own, so that replies filling theirs cut off no one:
  // false when `bytes` more would pass it.
  bool Hold(size_t bytes);
  void Return(size_t bytes) { held_requests_.fetch_sub(bytes, std::memory_order_relaxed); }

  // Bytes a serving loop holds for the peer itself (its replies not yet
  // written to the kernel), counted as ZeroMQ's are.
  void Charge(Peer *peer, size_t bytes) {
    peer->queued.fetch_add(bytes, std::memory_order_relaxed);
    total_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void Discharge(Peer *peer, size_t bytes) {
    total_.fetch_sub(bytes, std::memory_order_relaxed);
    peer->queued.fetch_sub(bytes, std::memory_order_relaxed);
  }

  size_t total() const { return total_.load(std::memory_order_relaxed); }
  size_t peer_limit() const { return peer_limit_; }
  size_t total_limit() const { return total_limit_; }

 private:
  struct Outgoing;
  zmq::message_t HandOver(Peer *peer, Outgoing *outgoing, void *data, size_t size);
  static void Release(void *data, void *hint) noexcept;
  static void Free(Outgoing *outgoing) noexcept;

  const size_t peer_limit_;
  const size_t total_limit_;
  std::atomic<size_t> total_{0};
  std::atomic<size_t> held_requests_{0};
};

}  // namespace quillo

#endif  // QUILLO_REPLY_BUDGET_H_
