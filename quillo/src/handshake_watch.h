// handshake_watch.h: tells a client that the server refused its handshake.
//
// ZeroMQ retries a failed handshake quietly, so a peer whose key the server
// refuses, or that speaks in the clear to a server that needs keys, or that
// expects another server's key, would only ever see its calls time out.
// The watch listens to the socket's monitor for failed handshakes, so that
// a call can answer QUILLO_ERR_REFUSED at once instead.
#ifndef QUILLO_HANDSHAKE_WATCH_H_
#define QUILLO_HANDSHAKE_WATCH_H_

#include <optional>

#include <zmq.hpp>

namespace quillo {

class HandshakeWatch {
 public:
  // Starts watching a socket that is not connected yet. Throws zmq::error_t.
  void Watch(zmq::context_t &context, zmq::socket_t &socket);

  // Stops watching the socket, which must happen before it is closed: a
  // socket closed while still monitored can cost the next socket of the
  // same context its first reply.
  void Stop(zmq::socket_t &socket);

  // The monitor's socket, to poll beside the watched one.
  zmq::socket_t &events() { return *events_; }

  // Takes the events that have arrived; true when the server refused the
  // handshake.
  bool TakeFailure();

 private:
  std::optional<zmq::socket_t> events_;
  int unexplained_failures_ = 0;  // handshakes cut off since the last that succeeded
};

}  // namespace quillo

#endif  // QUILLO_HANDSHAKE_WATCH_H_
