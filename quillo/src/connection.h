// connection.h: a client's link to one server.
//
// A DEALER socket, so that a call can give up on its reply: the request
// carries an id, and replies with another id (a late answer to an earlier
// call) are dropped. Requests may also be sent without waiting and their
// replies received later, in the order sent: the server answers one peer's
// requests in that order. After a timeout the socket is closed with linger 0 and
// made anew, so a request still queued is never delivered late and a reply
// still on its way reaches nobody.
#ifndef QUILLO_CONNECTION_H_
#define QUILLO_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "client_keys.h"
#include "client_messages.h"
#include "handshake_watch.h"

namespace quillo {

// Frames [empty] [body] of a received reply: QUILLO_OK, *id (the request it
// answers) and *reply, or QUILLO_ERR_BAD_REPLY when they break the framing.
int DecodeReply(const std::vector<zmq::message_t> &frames, uint32_t *id, quillo_reply *reply);

class Connection {
 public:
  // QUILLO_OK and *connection, or QUILLO_ERR_ENDPOINT / QUILLO_ERR_ARGUMENT / QUILLO_ERR_TRANSPORT.
  // With keys the connection authenticates with them; without, with the
  // keys the environment names, if any (QUILLO_ERR_KEY when they cannot be
  // used).
  static int Open(const char *endpoint, int timeout_ms, const ClientKeys *keys,
                  std::unique_ptr<Connection> *connection);

  ~Connection();

  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }

  // QUILLO_OK when a well-formed reply arrived, whatever its status.
  int Call(const quillo_request &request, quillo_reply *reply);
  // Sends without waiting; the request is then pending.
  int Send(const quillo_request &request);
  // Waits for the reply to the oldest pending request; QUILLO_ERR_NO_ITEM when none is pending.
  int Receive(quillo_reply *reply);

 private:
  using Clock = std::chrono::steady_clock;

  // One ZeroMQ context for every connection of the process, made with the
  // first and ended with the last: its I/O threads then serve many sockets
  // at each wake-up, instead of two threads per connection.
  static std::shared_ptr<zmq::context_t> SharedContext();

  Connection(std::string endpoint, int timeout_ms)
      : endpoint_(std::move(endpoint)), timeout_ms_(timeout_ms) {}
  int Connect();
  template <typename Step>
  int Guarded(Step step);
  int SendFrames(const quillo_request &request, uint32_t id);
  int ReceiveFrames(Clock::time_point deadline, quillo_reply *reply);
  uint32_t NextId();

  std::string endpoint_;
  int timeout_ms_;
  std::shared_ptr<zmq::context_t> context_ = SharedContext();
  std::optional<ClientKeys> keys_;
  std::optional<zmq::socket_t> socket_;
  HandshakeWatch watch_;  // of socket_
  uint32_t last_id_ = 0;
  std::deque<uint32_t> pending_;  // ids of the requests sent and not yet answered, oldest first
  std::string scratch_;           // the body of the request being sent
};

}  // namespace quillo

#endif  // QUILLO_CONNECTION_H_
