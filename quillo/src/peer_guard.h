// peer_guard.h: the cap on connected peers, and the descriptors kept free.
//
// Every connection costs the host a file descriptor. Past the process's
// limit ZeroMQ can accept no more and spins on its listening socket, and the
// host can no longer open its variable file or its log. So the server raises
// its soft limit to the hard one and caps the peers connected at once
// (QUILLO_MAX_PEERS, lowered to what the limit allows): what the process
// holds when the server starts, the server's own sockets and
// kReservedDescriptors stay out of the peers' reach. The reserve is the
// host's: its files and log, and the connections of varhost's page, which
// caps them inside it. A thread watches every serving socket's monitor: each
// accepted connection is counted, and one past the cap is shut down at once,
// which makes ZeroMQ drop it cleanly; the peers already connected are served
// on.
//
// The publish socket's subscribers are watched the same way, with a cap of
// their own (QUILLO_MAX_SUBSCRIBERS) inside the one on all connections.
//
// The same thread bounds what one tcp peer's unfinished requests hold.
// ZeroMQ hands a message over only once its last frame has arrived, and
// until then keeps every frame, so a peer sending one endless message of
// small frames would grow the host without end. The serving threads count
// the bytes of the requests they take from each connection (InboundLedger);
// the kernel counts the bytes it received on it. What ZeroMQ holds is the
// difference, and a connection whose difference passes the inbox bound
// (QUILLO_PEER_INBOX) is shut down. Honest peers stay far below it: ZeroMQ
// queues at most kQueuedRequests whole requests of a peer before it stops
// reading from it.
#ifndef QUILLO_PEER_GUARD_H_
#define QUILLO_PEER_GUARD_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "access_counters.h"

namespace quillo {

// Descriptors kept for the host: its files, its log and its page's visitors.
constexpr int kReservedDescriptors = 96;
// Whole requests ZeroMQ may queue for one peer (the serving sockets' receive
// high-water mark).
constexpr int kQueuedRequests = 64;
// Descriptors up to this number have their inbound bytes counted.
constexpr int kLedgerDescriptors = 1 << 16;

// Bytes of requests the serving threads took from each connection.
class InboundLedger {
 public:
  InboundLedger();
  InboundLedger(const InboundLedger &) = delete;
  InboundLedger &operator=(const InboundLedger &) = delete;
  // A frame's bytes as it travelled, with its header.
  static uint64_t WireSize(const zmq::message_t &frame);
  void Add(int fd, uint64_t bytes);
  // Every byte taken on the descriptor so far, by all the connections it was.
  uint64_t Taken(int fd) const;

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> taken_;
};

// Raises the soft limit on descriptors to the hard one; answers the limit.
int RaiseDescriptorLimit();

// The inbox bound unless QUILLO_PEER_INBOX says otherwise.
size_t DefaultInboxLimit();

// The descriptors the process has open now.
int OpenDescriptors();

// The cap to use: the one asked for, lowered to what the limit allows once
// `in_use` descriptors and the reserve are set aside (at least 1).
int PeerCap(int wanted, int descriptor_limit, int in_use);

class PeerGuard {
 public:
  // Starts watching the sockets, which must outlive the guard's thread (the
  // context's shutdown ends it). Throws zmq::error_t when a monitor cannot be made.
  // The last of `sockets` is the publish socket; its connections count
  // against `cap` too, and against `subscriber_cap` of their own.
  PeerGuard(zmq::context_t &context, const std::vector<zmq::socket_t *> &sockets, int cap,
            int subscriber_cap, InboundLedger &ledger, size_t inbox_limit,
            AccessCounters &counters);
  PeerGuard(const PeerGuard &) = delete;
  PeerGuard &operator=(const PeerGuard &) = delete;
  ~PeerGuard();

  // Stops watching and joins the guard's thread; must come before the
  // context's shutdown. Doing it again does nothing.
  void Stop();

 private:
  void Run();
  uint16_t Handle(size_t index);
  void CheckInboxes();
  void StopMonitors();

  std::vector<zmq::socket_t> monitors_;
  std::vector<void *> watched_;  // the watched sockets' handles, for stopping their monitors
  std::atomic<bool> stopping_{false};
  const int cap_;
  const int subscriber_cap_;
  InboundLedger &ledger_;
  const size_t inbox_limit_;
  AccessCounters &counters_;
  // Owned by the guard's thread:
  int connected_ = 0;
  int subscribers_ = 0;
  // The descriptors of the connections accepted and not yet gone, each with
  // what the ledger held for the descriptor when it was accepted.
  std::map<int, uint64_t> connections_;
  std::thread thread_;
};

}  // namespace quillo

#endif  // QUILLO_PEER_GUARD_H_
