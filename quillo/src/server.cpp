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
#include "wire.h"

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
      inbox_limits_{settings.peer_partial, settings.peer_inbox, settings.inbox_total},
      context_(settings.io_threads),
      queue_(queue) {}

std::unique_ptr<Server> Server::Start(const ServerSettings &settings, const HandlerTable &handlers,
                                      PublishQueue &queue, std::string *error) {
  if (!wire::IsServableEndpoint(settings.endpoint)) {
    *error = "the endpoint must start with tcp:// or ipc://";
    return nullptr;
  }
  try {
    std::unique_ptr<Server> server(new Server(settings, queue));
    std::string warning;
    if (!server->security_.Prepare(settings.security, settings.endpoint, error, &warning))
      return nullptr;
    if (!warning.empty()) std::fprintf(stderr, "quillo: %s\n", warning.c_str());
    if (!server->listeners_.Open(settings.endpoint, settings.workers, error)) return nullptr;
    if (!server->StartLoops(settings, handlers, error)) return nullptr;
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
  {
    SignalsBlocked blocked;  // for the authenticator's thread
    if (!security_.Protect(context_, publish, refusals_, error)) return false;
  }
  // What is open by now stays open while serving, with the few the server
  // still makes: the publish socket's two monitor sockets, its listener,
  // the queue's wake-up, and each loop's own.
  const int in_use =
      OpenDescriptors() + 2 + kDescriptorsMadeAfterCount + kDescriptorsPerLoop * settings.workers;
  const int cap = PeerCap(settings.max_peers, RaiseDescriptorLimit(), in_use);
  guard_ = std::make_unique<PeerGuard>(context_, publish, cap, settings.max_subscribers, connected_,
                                       inbox_limits_, counters_);
  shared_.reset(new ServingShared{
      handlers,
      budget_,
      deferred_,
      counters_,
      ServingLimits{settings.peer_partial, settings.peer_inbox, settings.inbox_total, cap,
                    settings.handshake_timeout_ms},
      [this] { return security_.MakeMechanism(); },
      refusals_,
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
