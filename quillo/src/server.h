// server.h: the serving loops, the publish socket and what they share.
//
// Requests are served on serving loops of the server's own (serving_loop.h),
// one per serving thread, which speak ZMTP to the peers themselves, with
// CURVE when the server has keys and NULL when it has none. The publish
// socket is ZeroMQ's, in a context whose I/O threads serve it alone.
//
// One Server lives from a successful start to its destruction; destroying
// it wakes every thread (a handler already running finishes first): the
// loops through their stop eventfd, the publisher and the guard by shutting
// the ZeroMQ context down. It joins them all; nothing of it outlives the
// destructor.
#ifndef QUILLO_SERVER_H_
#define QUILLO_SERVER_H_

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "access_counters.h"
#include "deferred_answer.h"
#include "handler_table.h"
#include "ipc_socket_file.h"
#include "listener.h"
#include "peer_guard.h"
#include "publish_queue.h"
#include "refusal_log.h"
#include "reply_budget.h"
#include "server_security.h"
#include "serving_loop.h"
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

  // Declared first, so that an ipc file is removed only after every socket is closed.
  Listeners listeners_;
  IpcSocketFile publish_file_;
  ReplyBudget budget_;
  DeferredBound deferred_;
  const InboxLimits inbox_limits_;
  std::atomic<int> connected_{0};  // peers connected, the publish socket's among them
  int stop_fd_ = -1;               // the serving loops' stop
  std::unique_ptr<ServingShared> shared_;
  zmq::context_t context_;
  AccessCounters counters_;
  RefusalLog refusals_{counters_};
  ServerSecurity security_;  // its authenticator's thread ends with the context
  std::unique_ptr<PeerGuard> guard_;
  PublishQueue &queue_;  // open from a successful start to the destructor
  std::vector<std::thread> threads_;
};

}  // namespace quillo

#endif  // QUILLO_SERVER_H_
