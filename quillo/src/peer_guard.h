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
// on. The events come late on a loaded machine, after ZeroMQ may have
// finished the connection's handshake, so the guard also leaves its verdict
// in the InboundLedger and a serving thread waits for it before it serves a
// peer the first time (a millisecond or so; two seconds at most, when the
// guard's thread is held up that long).
//
// The publish socket's subscribers are watched the same way, with a cap of
// their own (QUILLO_MAX_SUBSCRIBERS) inside the one on all connections.
//
// The same thread bounds what tcp peers' unfinished requests hold. ZeroMQ
// hands a message over only once its last frame has arrived, and until then
// keeps every frame in a message of its own (64 bytes, even for an empty
// frame of 2 bytes on the wire), so a peer sending one endless message of
// tiny frames makes the host hold up to 32 times what it sends. The serving
// threads count the bytes of the requests they take from each connection
// (InboundLedger); the kernel counts the bytes it received on it. What
// ZeroMQ holds for the connection is the difference, its inbox. Three bounds
// apply to it:
//  - an unfinished message (QUILLO_PEER_PARTIAL): an inbox over the bound
//    that its serving thread, although free to take it (waiting for work, or
//    serving on past every other peer of its socket), did not take is not
//    whole requests but one message still arriving. Whole requests are taken
//    as soon as the thread is free, so honest peers, whose unfinished message
//    is a single request, stay below it;
//  - one peer's inbox (QUILLO_PEER_INBOX), however busy its thread: ZeroMQ
//    queues at most kQueuedRequests whole requests of a peer before it stops
//    reading from it;
//  - the inboxes of all peers together (QUILLO_INBOX_TOTAL): past it the
//    largest is cut until the rest fit, which bounds the host's memory when
//    every serving thread is held up in a handler.
// A connection past a bound is shut down.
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
// Whole requests ZeroMQ may queue for one peer (the serving sockets' receive
// high-water mark).
constexpr int kQueuedRequests = 64;
// Descriptors up to this number have their inbound bytes counted.
constexpr int kLedgerDescriptors = 1 << 16;

// Bytes of requests the serving threads took from each connection, and
// what each serving thread is doing.
class InboundLedger {
 public:
  // What one serving thread shows the guard: how many requests it has taken,
  // and whether it is waiting for one now. Each on a cache line of its own,
  // so that the threads do not slow each other down.
  class alignas(64) Reader {
   public:
    void Took() { messages_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
    // Released, so that a guard that sees the thread waiting also sees every
    // request it counted before.
    void SetWaiting(bool waiting) { waiting_.store(waiting, std::memory_order_release); }
    bool waiting() const { return waiting_.load(std::memory_order_acquire); }

   private:
    std::atomic<uint64_t> messages_{0};
    std::atomic<bool> waiting_{false};
  };

  // Marks a reader waiting for as long as it lives.
  class Waiting {
   public:
    explicit Waiting(Reader &reader) : reader_(reader) { reader_.SetWaiting(true); }
    ~Waiting() { reader_.SetWaiting(false); }
    Waiting(const Waiting &) = delete;
    Waiting &operator=(const Waiting &) = delete;

   private:
    Reader &reader_;
  };

  explicit InboundLedger(int readers);
  InboundLedger(const InboundLedger &) = delete;
  InboundLedger &operator=(const InboundLedger &) = delete;

  // Peers send every frame sealed in a CURVE message, as they do to a
  // server that requires keys; set before serving starts.
  void set_sealed(bool sealed) { sealed_ = sealed; }
  // A frame's bytes as it travelled, with its header (and its seal).
  uint64_t WireSize(const zmq::message_t &frame) const;
  void Add(int fd, uint64_t bytes);

  // The guard's verdict on each connection, which it reaches after ZeroMQ
  // may already have finished the connection's handshake: a serving thread
  // asks it before it serves a peer for the first time. A connection is
  // known by its socket's inode, which a later one on the same descriptor
  // does not share.
  enum class Verdict { kAdmitted, kRefused, kGone };
  void Decide(int fd, bool admitted);
  // Waits, for a bounded time, for the verdict on the connection now on `fd`;
  // kAdmitted when none comes (a guard held up that long).
  Verdict AwaitVerdict(int fd) const;
  // Every byte taken on the descriptor so far, by all the connections it was.
  uint64_t Taken(int fd) const;

  int readers() const { return readers_count_; }
  Reader &reader(int i) { return readers_[static_cast<size_t>(i)]; }

 private:
  std::unique_ptr<std::atomic<uint64_t>[]> taken_;
  std::unique_ptr<std::atomic<uint64_t>[]> verdicts_;  // inode << 1 | admitted, 0 for none
  const int readers_count_;
  std::unique_ptr<Reader[]> readers_;
  bool sealed_ = false;
};

// The bounds on inboxes, in bytes as they travelled.
struct InboxLimits {
  size_t partial;  // an unfinished message its thread could have taken
  size_t peer;     // one peer's inbox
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
  // Starts watching the sockets, which must outlive the guard's thread (the
  // context's shutdown ends it). Throws zmq::error_t when a monitor cannot be made.
  // The last of `sockets` is the publish socket; its connections count
  // against `cap` too, and against `subscriber_cap` of their own.
  // `connected` counts every peer connected, the guard's and those the
  // server's own serving loops accept.
  PeerGuard(zmq::context_t &context, const std::vector<zmq::socket_t *> &sockets, int cap,
            int subscriber_cap, std::atomic<int> &connected, InboundLedger &ledger,
            InboxLimits limits, AccessCounters &counters);
  PeerGuard(const PeerGuard &) = delete;
  PeerGuard &operator=(const PeerGuard &) = delete;
  ~PeerGuard();

  // Stops watching and joins the guard's thread; must come before the
  // context's shutdown. Doing it again does nothing.
  void Stop();

 private:
  void Run();
  // A connection accepted and not yet gone.
  struct Watched {
    size_t socket;       // the index of the socket that accepted it
    uint64_t base;       // what the ledger held for the descriptor when it was accepted
    uint64_t taken = 0;  // what was taken of it, at the last check
    uint64_t inbox = 0;  // its inbox, at the last check
  };
  // What a socket's serving thread did since the last check.
  struct Progress {
    uint64_t messages = 0;  // requests it had taken at the last check
    bool free = false;      // it could have taken any whole request waiting
  };

  uint16_t Handle(size_t index);
  void CheckInboxes();
  void SeeProgress();
  void Cut(int fd, const char *why, uint64_t bytes);
  uint64_t CutLargest();
  void StopMonitors();

  std::vector<zmq::socket_t> monitors_;
  std::vector<void *> watched_;  // the watched sockets' handles, for stopping their monitors
  std::atomic<bool> stopping_{false};
  const int cap_;
  const int subscriber_cap_;
  InboundLedger &ledger_;
  const InboxLimits limits_;
  AccessCounters &counters_;
  std::atomic<int> &connected_;
  // Owned by the guard's thread:
  int subscribers_ = 0;
  std::map<int, Watched> connections_;  // by descriptor
  // Of each socket: the descriptors of its connections counted, and of
  // those whose end was reported before their acceptance.
  std::vector<std::set<int>> live_;
  std::vector<std::set<int>> ended_early_;
  std::vector<Progress> progress_;  // of each socket
  std::thread thread_;
};

}  // namespace quillo

#endif  // QUILLO_PEER_GUARD_H_
