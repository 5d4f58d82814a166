// reply_budget.cpp: see reply_budget.h.
#include "reply_budget.h"

#include "quillo_protocol.h"

namespace quillo {

int ReplyBudget::Admit(const Peer &peer, size_t bytes) const {
  if (bytes <= kSmallReply) return QUILLO_OK;
  const size_t queued = peer.queued.load(std::memory_order_relaxed);
  // With a limit of 100000 and 80000 queued, 30000 more is refused; with nothing queued, even
  // 120000 passes on to the server's bound.
  if (queued > 0 && queued + bytes > peer_limit_) return QUILLO_ERR_BACKLOG;
  const size_t total = total_.load(std::memory_order_relaxed);
  if (total > 0 && total + bytes > total_limit_) return QUILLO_ERR_BUSY;
  return QUILLO_OK;
}

}  // namespace quillo
