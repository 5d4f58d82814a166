// server.h: the listening socket, the broker and the pool of workers.
//
// One Server lives from a successful start to its destruction; destroying
// it shuts the ZeroMQ context down, which wakes every thread, waits for each
// to close its sockets (linger 0, so nothing waits on a vanished peer) and
// joins them all. Nothing of it outlives the destructor.
#ifndef QUILLO_SERVER_H_
#define QUILLO_SERVER_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "access_counters.h"
#include "handler_table.h"
#include "server_security.h"
#include "settings.h"

namespace quillo {

class Server {
 public:
  // Binds the endpoint and starts the threads. On failure answers null and
  // puts the reason into *error; nothing is left running.
  static std::unique_ptr<Server> Start(const ServerSettings &settings, const HandlerTable &handlers,
                                       std::string *error);

  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server();

  const AccessCounters &counters() const { return counters_; }

 private:
  Server() = default;
  void StartThreads(zmq::socket_t frontend, zmq::socket_t backend, int workers,
                    const HandlerTable &handlers);

  zmq::context_t context_;
  AccessCounters counters_;
  ServerSecurity security_;  // its authenticator ends with the context
  std::vector<std::thread> threads_;
};

}  // namespace quillo

#endif  // QUILLO_SERVER_H_
