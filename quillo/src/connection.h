// connection.h: a client's link to one server.
//
// A DEALER socket, so that a call can give up on its reply: the request
// carries an id, and replies with another id (a late answer to an earlier
// call) are dropped. After a timeout the socket is closed with linger 0 and
// made anew, so a request still queued is never delivered late and a reply
// still on its way reaches nobody.
#ifndef QUILLO_CONNECTION_H_
#define QUILLO_CONNECTION_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "client_keys.h"
#include "client_messages.h"
#include "handshake_watch.h"

namespace quillo {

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

 private:
  using Clock = std::chrono::steady_clock;

  Connection(std::string endpoint, int timeout_ms) : endpoint_(std::move(endpoint)), timeout_ms_(timeout_ms) {}

  int Connect();
  int Send(const quillo_request &request, uint32_t id, Clock::time_point deadline);
  int Receive(uint32_t id, Clock::time_point deadline, quillo_reply *reply);
  uint32_t NextId();

  std::string endpoint_;
  int timeout_ms_;
  zmq::context_t context_;
  std::optional<ClientKeys> keys_;
  std::optional<zmq::socket_t> socket_;
  HandshakeWatch watch_;  // of socket_
  uint32_t last_id_ = 0;
};

}  // namespace quillo

#endif  // QUILLO_CONNECTION_H_
