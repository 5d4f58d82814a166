// authenticator.h: the ZeroMQ authentication (ZAP) handler of a server
// that requires keys.
//
// ZeroMQ asks it, during each CURVE handshake, whether the peer's public
// key may connect. A key on the client key list is accepted with its role
// as the user id, which ZeroMQ then attaches to every message of that peer
// (the "User-Id" property). Any other key is refused before it is heard;
// the refusal goes to the server's RefusalLog. It guards the publish
// socket, the one socket of a server that ZeroMQ still serves.
//
// The handler must be bound in the server's context before the server's
// socket binds, so Start binds it at once. Its thread ends when the context
// is shut down; the destructor joins it.
#ifndef QUILLO_AUTHENTICATOR_H_
#define QUILLO_AUTHENTICATOR_H_

#include <memory>
#include <string>
#include <thread>

#include <zmq.hpp>

#include "key_list.h"
#include "refusal_log.h"

namespace quillo {

class Authenticator {
 public:
  // Binds the handler in `context`; null with the reason in *error when it
  // cannot. `refusals` must outlive the authenticator.
  static std::unique_ptr<Authenticator> Start(zmq::context_t &context, KeyList accepted,
                                              RefusalLog &refusals, std::string *error);

  Authenticator(const Authenticator &) = delete;
  Authenticator &operator=(const Authenticator &) = delete;
  // Waits for the thread, which ends once the context is shut down.
  ~Authenticator();

 private:
  Authenticator() = default;
  std::thread thread_;
};

}  // namespace quillo

#endif  // QUILLO_AUTHENTICATOR_H_
