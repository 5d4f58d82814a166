// serving_thread.h: one thread that serves its share of the peers.
//
// It owns one ROUTER socket on the server's endpoint. For each request it
// receives it checks the framing, calls the handler registered under the
// procedure's name with a fresh call context, right here on this thread, and
// sends the reply: the pushed items, or an error reply that says why there
// are none. Handlers do not block, so nothing is gained by handing a request
// to another thread, and a peer's connection belongs to one socket: its
// requests are applied and answered in the order it sent them.
#ifndef QUILLO_SERVING_THREAD_H_
#define QUILLO_SERVING_THREAD_H_

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zmq.hpp>

#include "access_counters.h"
#include "handler_table.h"
#include "peer_guard.h"
#include "reply_budget.h"
#include "server_security.h"

namespace quillo {

// What a serving thread knows of each of its peers, by identity. The server
// owns it: ZeroMQ may still hold replies that count against a peer after the
// thread has stopped, until the context is closed.
//
// One request gives one reply. When a peer's queue in ZeroMQ is full (it
// does not read its replies), the reply waits here, and the peer's later
// requests wait unrun behind it, in order, until the queue has room: the
// peer is slowed, never answered out of order or not at all. A peer whose
// waiting requests would hold more than its backlog (QUILLO_PEER_BACKLOG) is
// cut off: it sees its connection end, never a reply missing.
struct PeerState {
  ReplyBudget::Peer budget;
  int fd = -1;  // the connection's descriptor, for the ledger
  zmq::message_t identity;
  std::optional<zmq::message_t> withheld;           // a reply the queue had no room for
  std::deque<std::vector<zmq::message_t>> waiting;  // requests behind it, unrun
  size_t waiting_bytes = 0;
};
using PeerTable = std::unordered_map<std::string, std::unique_ptr<PeerState>>;

// What decides whether a request's sender may call its procedure, and
// counts what is refused.
struct AccessGate {
  const ServerSecurity &security;
  AccessCounters &counters;
};

// Runs until the socket's context is shut down; closes the socket on return.
// Each request taken is counted in the ledger against its connection, and
// the thread shows the guard, as `reader`, when it takes one and when it
// waits for one.
void RunServingThread(zmq::socket_t socket, const HandlerTable &handlers, ReplyBudget &budget,
                      InboundLedger &ledger, InboundLedger::Reader &reader, PeerTable &peers,
                      AccessGate gate);

}  // namespace quillo

#endif  // QUILLO_SERVING_THREAD_H_
