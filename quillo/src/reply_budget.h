// reply_budget.h: the bytes of replies that wait for their peers to read them.
//
// A reply waits from the moment it is made until the kernel has taken it
// into its peer's connection. Until then its bytes count against the peer
// that asked and against the server as a whole, so a peer that asks and
// never reads, or many peers asking for large listings at once, are refused
// before they exhaust the host's memory; a serving loop also stops reading
// the requests of a peer whose replies wait past its bound (serving_loop.h).
//
// One reply is always let through when nothing else waits: a bound lower
// than the largest reply must not make that reply impossible. Small replies
// (a result, a value) always pass: a peer refused a listing can still be
// answered.
#ifndef QUILLO_REPLY_BUDGET_H_
#define QUILLO_REPLY_BUDGET_H_

#include <atomic>
#include <cstddef>

namespace quillo {

class ReplyBudget {
 public:
  // What one peer has waiting. Owned by its serving loop; read by any.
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

  // Bytes a serving loop holds for the peer, and gives back.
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
  const size_t peer_limit_;
  const size_t total_limit_;
  std::atomic<size_t> total_{0};
};

}  // namespace quillo

#endif  // QUILLO_REPLY_BUDGET_H_
