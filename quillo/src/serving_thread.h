// serving_thread.h: one thread that serves its share of the peers.
//
// It owns one ROUTER socket on the server's endpoint. At each wake-up it
// takes the requests that are ready and serves them peer by peer. For each
// it checks the framing, calls the handler registered under the procedure's
// name with a fresh call context, right here on this thread, and sends the
// reply: the pushed items, or an error reply that says why there are none.
// A handler that must wait for something does not wait here: it defers its
// answer (deferred_answer.h) and the thread serves on; the answer comes back
// through the thread's answer queue, which it polls beside its socket. A
// peer's connection belongs to one socket: its requests are run in the
// order it sent them and answered in that order.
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
#include "deferred_answer.h"
#include "handler_table.h"
#include "peer_guard.h"
#include "reply_budget.h"
#include "server_security.h"

namespace quillo {

// One reply not yet handed to ZeroMQ: a deferred answer still to come
// (`deferred` set), or a reply made. Replies behind a deferred answer, and
// the answer itself, hold a place in the server's DeferredBound (`counted`).
struct RouterReply {
  DeferredCall *deferred = nullptr;
  zmq::message_t reply;
  bool counted = false;
};

// What a serving thread knows of each of its peers, by identity. The server
// owns it: ZeroMQ may still hold replies that count against a peer after the
// thread has stopped, until the context is closed.
//
// One request gives one reply, in the order of the requests. Replies not
// yet sent wait in `unsent`: behind a deferred answer, or when the peer's
// queue in ZeroMQ is full (it does not read its replies). In the second
// case, and when the deferred bound is reached, the peer's later requests
// wait unrun in `waiting`, in order, until there is room: the peer is
// slowed, never answered out of order or not at all. A peer whose waiting
// requests would hold more than its backlog (QUILLO_PEER_BACKLOG) is cut
// off: it sees its connection end, never a reply missing.
struct RouterPeer {
  ReplyBudget::Peer budget;
  int fd = -1;            // the connection's descriptor, for the ledger
  bool admitted = false;  // the peer guard let the connection in
  zmq::message_t identity;
  std::deque<RouterReply> unsent;
  std::deque<std::vector<zmq::message_t>> waiting;  // requests behind them, unrun
  size_t waiting_bytes = 0;
  size_t deferred = 0;   // deferred calls of this peer not yet given back
  bool blocked = false;  // on its thread's list of peers to try again
};
using PeerTable = std::unordered_map<std::string, std::unique_ptr<RouterPeer>>;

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
                      AccessGate gate, DeferredBound &deferred);

}  // namespace quillo

#endif  // QUILLO_SERVING_THREAD_H_
