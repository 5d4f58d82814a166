// access_counters.h: what the server counts about refused peers and calls,
// for its statistics.
//
// Bumped by the authenticator's thread and by the threads that dispatch
// requests, read by whoever reports them; relaxed atomics suffice, since
// each counter stands alone.
#ifndef QUILLO_ACCESS_COUNTERS_H_
#define QUILLO_ACCESS_COUNTERS_H_

#include <atomic>
#include <cstdint>

namespace quillo {

struct AccessCounters {
  // Handshakes of peers whose key is not on the client key list.
  std::atomic<uint64_t> refused_handshakes{0};
  // Requests refused because the sender's role may not call the procedure.
  std::atomic<uint64_t> refused_calls{0};
  // Requests for a procedure that no handler is registered under.
  std::atomic<uint64_t> unknown_procedures{0};
  // Handshakes that ended unfinished without a refusal: cut at the handshake
  // deadline or at the connection cap, or given up by the peer.
  std::atomic<uint64_t> cut_handshakes{0};
  // Connections shut down at once because the peers connected were at the cap.
  std::atomic<uint64_t> peers_over_cap{0};
  // Connections cut off for holding more unfinished requests than their inbox.
  std::atomic<uint64_t> cut_inboxes{0};
  // Peers cut off for sending more requests than they read replies.
  std::atomic<uint64_t> cut_backlogs{0};

  static void Count(std::atomic<uint64_t> &counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace quillo

#endif  // QUILLO_ACCESS_COUNTERS_H_
