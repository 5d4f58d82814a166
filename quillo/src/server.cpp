// server.cpp: see server.h.
#include "server.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "broker.h"
#include "quillo_protocol.h"
#include "wire.h"
#include "worker.h"

namespace quillo {
namespace {

const std::string kBackend = "inproc://quillo-workers";

// Our threads inherit a mask with every signal blocked, so that the host's
// signals reach the host's own threads.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsBlocked(const SignalsBlocked &) = delete;
  SignalsBlocked &operator=(const SignalsBlocked &) = delete;

 private:
  sigset_t saved_;
};

zmq::socket_t MakeSocket(zmq::context_t &context, zmq::socket_type type) {
  zmq::socket_t socket(context, type);
  socket.set(zmq::sockopt::linger, 0);
  return socket;
}

}  // namespace

std::unique_ptr<Server> Server::Start(const ServerSettings &settings, const HandlerTable &handlers,
                                      std::string *error) {
  if (!wire::IsServableEndpoint(settings.endpoint)) {
    *error = "the endpoint must start with tcp:// or ipc://";
    return nullptr;
  }
  std::unique_ptr<Server> server(new Server());
  std::string warning;
  if (!server->security_.Prepare(settings.security, settings.endpoint, error, &warning)) return nullptr;
  if (!warning.empty()) std::fprintf(stderr, "quillo: %s\n", warning.c_str());
  try {
    zmq::socket_t frontend = MakeSocket(server->context_, zmq::socket_type::router);
    frontend.set(zmq::sockopt::maxmsgsize, int64_t{QUILLO_FRAME_MAX});
    frontend.set(zmq::sockopt::ipv6, 1);
    if (!server->security_.Protect(server->context_, {&frontend}, server->counters_, error)) return nullptr;
    frontend.bind(settings.endpoint);
    if (!server->security_.RestrictIpcSocket(frontend, error)) return nullptr;
    zmq::socket_t backend = MakeSocket(server->context_, zmq::socket_type::router);
    backend.bind(kBackend);
    server->StartThreads(std::move(frontend), std::move(backend), settings.workers, handlers);
  } catch (const zmq::error_t &failure) {
    *error = failure.what();
    // ZeroMQ takes a name in a tcp endpoint to bind for an interface's name.
    if (failure.num() == ENODEV) *error += " (bind to an address or an interface, not a host name)";
    return nullptr;
  } catch (const std::system_error &failure) {
    *error = failure.what();
    return nullptr;
  }
  return server;
}

// A thread that cannot be made leaves those made so far to the destructor.
void Server::StartThreads(zmq::socket_t frontend, zmq::socket_t backend, int workers,
                          const HandlerTable &handlers) {
  SignalsBlocked blocked;
  threads_.reserve(static_cast<size_t>(workers) + 1);
  threads_.emplace_back(RunBroker, std::move(frontend), std::move(backend));
  for (int i = 0; i < workers; ++i) {
    threads_.emplace_back(RunWorker, std::ref(context_), std::cref(kBackend), std::cref(handlers),
                          std::cref(security_), std::ref(counters_));
  }
}

Server::~Server() {
  context_.shutdown();
  for (std::thread &thread : threads_) thread.join();
  context_.close();
}

}  // namespace quillo
