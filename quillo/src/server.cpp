// server.cpp: see server.h.
#include "server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "publisher.h"
#include "quillo_protocol.h"
#include "serving_thread.h"
#include "wire.h"
#include "zmtp/null_mechanism.h"

namespace quillo {
namespace {

// Descriptors made after the peer cap is set, besides the monitors: the
// publish listener, the queue's wake-up, and a margin for ZeroMQ's own.
constexpr int kDescriptorsMadeAfterCount = 8;
// And those of each serving loop: its epoll set and its answer queue's eventfd.
constexpr int kDescriptorsPerLoop = 2;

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

}  // namespace

Server::Server(const ServerSettings &settings, PublishQueue &queue)
    : budget_(settings.peer_backlog, settings.reply_memory),
      deferred_(settings.max_deferred),
      // Only the ROUTER sockets' serving threads show the guard their progress.
      ledger_(settings.security.secret_key_file.empty() ? 0 : settings.workers),
      inbox_limits_{settings.peer_partial, settings.peer_inbox, settings.inbox_total},
      handshake_timeout_ms_(settings.handshake_timeout_ms),
      context_(settings.io_threads),
      queue_(queue) {}

std::unique_ptr<Server> Server::Start(const ServerSettings &settings, const HandlerTable &handlers,
                                      PublishQueue &queue, std::string *error) {
  if (!wire::IsServableEndpoint(settings.endpoint)) {
    *error = "the endpoint must start with tcp:// or ipc://";
    return nullptr;
  }
  try {
    const int descriptor_limit = RaiseDescriptorLimit();
    std::unique_ptr<Server> server(new Server(settings, queue));
    std::string warning;
    if (!server->security_.Prepare(settings.security, settings.endpoint, error, &warning))
      return nullptr;
    if (!warning.empty()) std::fprintf(stderr, "quillo: %s\n", warning.c_str());
    server->ledger_.set_sealed(server->security_.keys_required());
    if (!server->listeners_.Open(settings.endpoint, settings.workers, error)) return nullptr;
    if (!server->security_.keys_required()) {
      if (!server->StartLoops(settings, handlers, error)) return nullptr;
      return server;
    }
    std::vector<zmq::socket_t> sockets = server->MakeSockets(settings.workers);
    std::vector<zmq::socket_t *> watched;
    for (zmq::socket_t &socket : sockets) watched.push_back(&socket);
    zmq::socket_t publish = MakePublishSocket(server->context_, settings.publish_hwm);
    std::vector<zmq::socket_t *> secured = watched;
    secured.push_back(&publish);
    {
      SignalsBlocked blocked;  // for the authenticator's thread
      if (!server->security_.Protect(server->context_, secured, server->counters_, error))
        return nullptr;
    }
    // Watching before binding, so that no connection goes uncounted. What is
    // open by now stays open while serving, with the few the server still
    // makes: two monitor sockets for each watched one, the publish listener
    // and the queue's wake-up.
    // The publish socket is watched last, for its subscribers.
    watched.push_back(&publish);
    const int in_use =
        OpenDescriptors() + 2 * static_cast<int>(watched.size()) + kDescriptorsMadeAfterCount;
    const int cap = PeerCap(settings.max_peers, descriptor_limit, in_use);
    server->guard_ = std::make_unique<PeerGuard>(
        server->context_, watched, cap, settings.max_subscribers, server->connected_,
        server->ledger_, server->inbox_limits_, server->counters_);
    server->Bind(sockets);
    if (!server->security_.RestrictIpcSocket(sockets.front(), error)) return nullptr;
    if (!server->StartPublisher(settings, std::move(publish), error)) return nullptr;
    server->StartThreads(std::move(sockets), handlers);
    return server;
  } catch (const zmq::error_t &failure) {
    *error = failure.what();
  } catch (const std::system_error &failure) {
    *error = failure.what();
  } catch (const std::bad_alloc &) {
    *error = "out of memory";
  }
  return nullptr;
}

// The serving loops, on the listeners' descriptors, which stay the
// listeners' to close; the guard watches the publish socket alone.
bool Server::StartLoops(const ServerSettings &settings, const HandlerTable &handlers,
                        std::string *error) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  if (!security_.RestrictIpcEndpoint(listeners_.resolved(), error)) return false;
  zmq::socket_t publish = MakePublishSocket(context_, settings.publish_hwm);
  const int in_use =
      OpenDescriptors() + 2 + kDescriptorsMadeAfterCount + kDescriptorsPerLoop * settings.workers;
  const int cap = PeerCap(settings.max_peers, RaiseDescriptorLimit(), in_use);
  guard_ = std::make_unique<PeerGuard>(context_, std::vector<zmq::socket_t *>{&publish}, cap,
                                       settings.max_subscribers, connected_, ledger_, inbox_limits_,
                                       counters_);
  shared_.reset(new ServingShared{
      handlers,
      budget_,
      deferred_,
      counters_,
      ServingLimits{settings.peer_partial, settings.peer_inbox, settings.inbox_total, cap,
                    settings.handshake_timeout_ms},
      [] { return std::make_unique<zmtp::NullMechanism>(); },
      connected_,
      {},
      stop_fd_,
  });
  if (!StartPublisher(settings, std::move(publish), error)) return false;
  SignalsBlocked blocked;
  const bool shared_listener = wire::IsIpcEndpoint(listeners_.resolved());
  for (int i = 0; i < settings.workers; ++i) {
    threads_.emplace_back(RunServingLoop, listeners_.Descriptor(static_cast<size_t>(i)),
                          shared_listener, std::ref(*shared_));
  }
  return true;
}

// Binds the publish socket, opens the queue and starts the publisher's thread.
bool Server::StartPublisher(const ServerSettings &settings, zmq::socket_t publish,
                            std::string *error) {
  const std::string publish_endpoint = settings.publish_endpoint.empty()
                                           ? DerivedPublishEndpoint(settings.endpoint)
                                           : settings.publish_endpoint;
  if (!wire::IsServableEndpoint(publish_endpoint)) {
    *error = "the publish endpoint must start with tcp:// or ipc://";
    return false;
  }
  // Only a bracketed address needs IPv6; elsewhere it would answer IPv4 as mapped addresses.
  if (publish_endpoint.find('[') != std::string::npos) publish.set(zmq::sockopt::ipv6, 1);
  if (!publish_file_.Claim(publish_endpoint, error)) return false;
  publish.bind(publish_endpoint);
  publish_file_.Bound();
  if (!security_.RestrictIpcSocket(publish, error)) return false;
  if (!queue_.Open(publish.get(zmq::sockopt::last_endpoint), settings.publish_queue, error))
    return false;
  SignalsBlocked blocked;
  threads_.emplace_back(RunPublisher, std::move(publish), std::ref(queue_));
  return true;
}

// Every socket's options are set here, in one place.
std::vector<zmq::socket_t> Server::MakeSockets(int count) {
  std::vector<zmq::socket_t> sockets;
  for (int i = 0; i < count; ++i) {
    zmq::socket_t socket(context_, zmq::socket_type::router);
    socket.set(zmq::sockopt::linger, 0);
    // A reply a peer's full queue cannot take is refused to us, not dropped.
    socket.set(zmq::sockopt::router_mandatory, 1);
    socket.set(zmq::sockopt::maxmsgsize, int64_t{QUILLO_REQUEST_MAX});
    socket.set(zmq::sockopt::rcvhwm, kQueuedRequests);
    socket.set(zmq::sockopt::handshake_ivl, handshake_timeout_ms_);
    socket.set(zmq::sockopt::ipv6, 1);
    socket.set(zmq::sockopt::use_fd, listeners_.Descriptor(static_cast<size_t>(i)));
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

void Server::Bind(std::vector<zmq::socket_t> &sockets) {
  for (size_t i = 0; i < sockets.size(); ++i) {
    sockets[i].bind(listeners_.resolved());
    listeners_.HandedOver(i);
  }
}

// A thread that cannot be made leaves those made so far to the destructor.
void Server::StartThreads(std::vector<zmq::socket_t> sockets, const HandlerTable &handlers) {
  SignalsBlocked blocked;
  peer_tables_.reserve(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    PeerTable &peers = *peer_tables_.emplace_back(std::make_unique<PeerTable>());
    threads_.emplace_back(RunServingThread, std::move(sockets[i]), std::cref(handlers),
                          std::ref(budget_), std::ref(ledger_),
                          std::ref(ledger_.reader(static_cast<int>(i))), std::ref(peers),
                          AccessGate{security_, counters_}, std::ref(deferred_));
  }
}

Server::~Server() {
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }
  if (guard_) guard_->Stop();
  context_.shutdown();
  for (std::thread &thread : threads_) thread.join();
  queue_.Close();
  guard_.reset();
  context_.close();
  if (stop_fd_ >= 0) close(stop_fd_);
}

}  // namespace quillo
