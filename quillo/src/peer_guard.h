// peer_guard.h: the cap on connected peers, and the descriptors kept free.
//
// Every connection costs the host a file descriptor. Past the process's
// limit ZeroMQ can accept no more and spins on its listening socket, and the
// host can no longer open its variable file or its log. So the server raises
// its soft limit to the hard one, keeps kReservedDescriptors of it free, and
// caps the peers connected at once (QUILLO_MAX_PEERS, lowered to what the
// limit allows). A thread watches every serving socket's monitor: each
// accepted connection is counted, and one past the cap is shut down at once,
// which makes ZeroMQ drop it cleanly; the peers already connected are served
// on.
#ifndef QUILLO_PEER_GUARD_H_
#define QUILLO_PEER_GUARD_H_

#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

namespace quillo {

// Descriptors kept for the host's files, its log and ZeroMQ's own needs.
constexpr int kReservedDescriptors = 64;

// Raises the soft limit on descriptors to the hard one; answers the limit.
int RaiseDescriptorLimit();

// The cap to use: the one asked for, lowered to what the limit allows (at least 1).
int PeerCap(int wanted, int descriptor_limit);

class PeerGuard {
 public:
  // Starts watching the sockets, which must outlive the guard's thread (the
  // context's shutdown ends it). Throws zmq::error_t when a monitor cannot be made.
  PeerGuard(zmq::context_t &context, const std::vector<zmq::socket_t *> &sockets, int cap);
  PeerGuard(const PeerGuard &) = delete;
  PeerGuard &operator=(const PeerGuard &) = delete;
  ~PeerGuard();

 private:
  void Run();
  void Handle(zmq::socket_t &monitor);

  std::vector<zmq::socket_t> monitors_;
  const int cap_;
  int connected_ = 0;  // owned by the guard's thread
  std::thread thread_;
};

}  // namespace quillo

#endif  // QUILLO_PEER_GUARD_H_
