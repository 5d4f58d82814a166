// peer_guard.h: the cap on connected peers, the descriptors kept free, and
// the publish socket's subscribers.
//
// Every connection costs the host a file descriptor. Past the process's
// limit no more can be accepted, and the host can no longer open its
// variable file or its log. So the server raises its soft limit to the hard
// one and caps the peers connected at once (QUILLO_MAX_PEERS, lowered to
// what the limit allows): what the process holds when the server starts,
// the server's own descriptors and kReservedDescriptors stay out of the
// peers' reach. The reserve is the host's: its files and log, and the
// connections of varhost's page, which caps them inside it. The serving
// loops refuse a newcomer past the cap at accept (serving_loop.h); the
// count they keep is the one the guard keeps too.
//
// The publish socket is ZeroMQ's, so its subscribers are watched through
// its monitor, by a thread of the guard's: each accepted subscriber counts
// against the cap on all peers and against QUILLO_MAX_SUBSCRIBERS, and one
// past either is shut down at once, which makes ZeroMQ drop it cleanly.
// The same thread bounds what subscribers send: a subscriber sends only
// its handshake and subscriptions, so what the kernel received from it, its
// inbox, is bounded by the bound on one unfinished message
// (QUILLO_PEER_PARTIAL), and all subscribers' inboxes together by
// QUILLO_INBOX_TOTAL (past it the largest is cut until the rest fit).
#ifndef QUILLO_PEER_GUARD_H_
#define QUILLO_PEER_GUARD_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "access_counters.h"

namespace quillo {

// Descriptors kept for the host: its files, its log and its page's visitors.
constexpr int kReservedDescriptors = 96;

// The bounds on inboxes, in bytes as they travelled.
struct InboxLimits {
  size_t partial;  // an unfinished message
  size_t peer;     // one peer's unread requests
  size_t total;    // all peers' inboxes together
};

// Raises the soft limit on descriptors to the hard one; answers the limit.
int RaiseDescriptorLimit();

// The bounds unless QUILLO_PEER_PARTIAL, QUILLO_PEER_INBOX and
// QUILLO_INBOX_TOTAL say otherwise.
size_t DefaultPartialLimit();
size_t DefaultInboxLimit();
size_t DefaultInboxTotal();

// The descriptors the process has open now.
int OpenDescriptors();

// The cap to use: the one asked for, lowered to what the limit allows once
// `in_use` descriptors and the reserve are set aside (at least 1).
int PeerCap(int wanted, int descriptor_limit, int in_use);

class PeerGuard {
 public:
  // Starts watching the publish socket, which must outlive the guard's
  // thread. Its subscribers count in `connected` against `cap`, and against
  // `subscriber_cap` of their own. Throws zmq::error_t when the monitor
  // cannot be made.
  PeerGuard(zmq::context_t &context, zmq::socket_t &publish, int cap, int subscriber_cap,
            std::atomic<int> &connected, InboxLimits limits, AccessCounters &counters);
  PeerGuard(const PeerGuard &) = delete;
  PeerGuard &operator=(const PeerGuard &) = delete;
  ~PeerGuard();

  // Stops watching and joins the guard's thread; must come before the
  // context's shutdown. Doing it again does nothing.
  void Stop();

 private:
  void Run();
  uint16_t Handle();
  void CheckInboxes();
  void Cut(int fd, const char *why, uint64_t bytes);
  void StopMonitor();

  zmq::socket_t monitor_;
  void *watched_;  // the publish socket's handle, for stopping its monitor
  std::atomic<bool> stopping_{false};
  const int cap_;
  const int subscriber_cap_;
  const InboxLimits limits_;
  AccessCounters &counters_;
  std::atomic<int> &connected_;
  // Owned by the guard's thread: the subscribers counted, by descriptor,
  // with their inbox at the last check, and those whose end was reported
  // before their acceptance.
  std::map<int, uint64_t> subscribers_;
  std::set<int> ended_early_;
  std::thread thread_;
};

}  // namespace quillo

#endif  // QUILLO_PEER_GUARD_H_
