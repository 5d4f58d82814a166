// server.h: the serving threads, their sockets and what they share.
//
// A server without keys serves requests on serving loops of its own
// (serving_loop.h), which speak ZMTP to the peers themselves; a server
// with keys serves them on ZeroMQ ROUTER sockets (serving_thread.h). The
// publish socket is ZeroMQ's in both.
//
// One Server lives from a successful start to its destruction; destroying
// it wakes every thread (a handler already running finishes first): the
// loops through their stop eventfd, the rest by shutting the ZeroMQ context
// down, which waits for each to close its socket (linger 0, so nothing
// waits on a vanished peer). It joins them all; nothing of it outlives the
// destructor.
#ifndef QUILLO_SERVER_H_
#define QUILLO_SERVER_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "access_counters.h"
#include "handler_table.h"
#include "ipc_socket_file.h"
#include "listener.h"
#include "peer_guard.h"
#include "publish_queue.h"
#include "reply_budget.h"
#include "server_security.h"
#include "serving_loop.h"
#include "serving_thread.h"
#include "settings.h"

namespace quillo {

class Server {
 public:
  // Binds the endpoint and the publish endpoint, opens `queue` and starts
  // the threads. On failure answers null and puts the reason into *error;
  // nothing is left running, and the queue is closed.
  static std::unique_ptr<Server> Start(const ServerSettings &settings, const HandlerTable &handlers,
                                       PublishQueue &queue, std::string *error);

  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server();

  const AccessCounters &counters() const { return counters_; }

 private:
  Server(const ServerSettings &settings, PublishQueue &queue);
  bool StartLoops(const ServerSettings &settings, const HandlerTable &handlers, std::string *error);
  bool StartPublisher(const ServerSettings &settings, zmq::socket_t publish, std::string *error);
  std::vector<zmq::socket_t> MakeSockets(int count);
  void Bind(std::vector<zmq::socket_t> &sockets);
  void StartThreads(std::vector<zmq::socket_t> sockets, const HandlerTable &handlers);

  // Declared first, so that an ipc file is removed only after every socket is closed.
  Listeners listeners_;
  IpcSocketFile publish_file_;
  ReplyBudget budget_;
  DeferredBound deferred_;
  InboundLedger ledger_;
  const InboxLimits inbox_limits_;
  const int handshake_timeout_ms_;
  std::atomic<int> connected_{0};  // peers connected, the publish socket's among them
  int stop_fd_ = -1;               // the serving loops' stop
  std::unique_ptr<ServingShared> shared_;
  // One for each serving thread; declared before the context, so that they
  // outlive every reply ZeroMQ still holds.
  std::vector<std::unique_ptr<PeerTable>> peer_tables_;
  zmq::context_t context_;
  AccessCounters counters_;
  ServerSecurity security_;  // its authenticator's thread ends with the context
  std::unique_ptr<PeerGuard> guard_;
  PublishQueue &queue_;  // open from a successful start to the destructor
  std::vector<std::thread> threads_;
};

}  // namespace quillo

#endif  // QUILLO_SERVER_H_
