// serving_loop.h: one serving thread's event loop, which speaks ZMTP 3 to
// its peers itself.
//
// Each serving thread runs one loop on an epoll set of its own: its
// listening socket (for tcp one of its own, which the kernel spreads new
// connections to by SO_REUSEPORT; for ipc one shared by all loops, woken
// one at a time), its connections, its answer queue's eventfd and the
// server's stop eventfd. At each wake-up it reads what has come on every
// ready connection, takes each whole request out of it, runs its handler
// right here, appends the reply to the connection's output, and at the end
// of the wake-up writes each connection's output in one send: a peer that
// pipelines gets many replies per write. A request crosses no other thread
// on its way in or out.
//
// What a peer can make the loop hold is bounded as it comes in, before
// memory is taken (ServingLimits): the frame size, the unfinished message,
// the unread requests, the inboxes of all peers together, the replies not
// yet read, the peers connected at once, and the time a connection may
// take to finish its handshake.
#ifndef QUILLO_SERVING_LOOP_H_
#define QUILLO_SERVING_LOOP_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "access_counters.h"
#include "deferred_answer.h"
#include "handler_table.h"
#include "refusal_log.h"
#include "reply_budget.h"
#include "server_security.h"
#include "zmtp/mechanism.h"

namespace quillo {

// What every loop of a server shares and keeps to.
struct ServingLimits {
  size_t peer_partial;  // bytes of one peer's unfinished message (QUILLO_PEER_PARTIAL)
  size_t peer_inbox;    // bytes one peer's unread requests may hold (QUILLO_PEER_INBOX)
  size_t inbox_total;   // the same for all peers together (QUILLO_INBOX_TOTAL)
  int max_peers;        // connections at once, counted in `connected`
  int handshake_timeout_ms;
};

// What the loops share with each other and with the server.
struct ServingShared {
  const HandlerTable &handlers;
  ReplyBudget &budget;
  DeferredBound &deferred;
  AccessCounters &counters;
  const ServingLimits limits;
  // Makes the mechanism of each new connection, on the loop that accepted it.
  std::function<std::unique_ptr<zmtp::Mechanism>()> make_mechanism;
  RefusalLog &refusals;                // for the peers whose key a handshake refuses
  std::atomic<int> &connected;         // peers connected, the publish socket's among them
  std::atomic<size_t> inbox_total{0};  // bytes all connections' `in` hold
  int stop_fd;                         // readable once the server stops
};

// Runs until the stop eventfd is readable; then closes every connection it
// holds. `listen_fd` stays the caller's; `shared_listener`: other loops
// wait on the same descriptor.
void RunServingLoop(int listen_fd, bool shared_listener, ServingShared &shared);

}  // namespace quillo

#endif  // QUILLO_SERVING_LOOP_H_
