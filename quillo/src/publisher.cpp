// publisher.cpp: see publisher.h.
#include "publisher.h"

#include <chrono>
#include <cstdint>
#include <deque>

namespace quillo {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kIpcScheme = "ipc://";
constexpr std::string_view kAnyPort = "*";
constexpr std::string_view kIpcSuffix = ".pub";
// The first byte of a message the XPUB socket hands up.
constexpr unsigned char kUnsubscribe = 0;
constexpr unsigned char kSubscribe = 1;
// The largest message a subscriber may send: a subscription (its mark and a
// short topic), and the commands of a CURVE handshake, which is bounded too.
constexpr int64_t kMaxSubscription = 4096;

// Reads one subscription message and counts it.
void CountSubscription(zmq::socket_t &socket, int *subscriptions) {
  zmq::message_t message;
  if (!socket.recv(message, zmq::recv_flags::dontwait)) return;
  if (message.size() == 0) return;
  const auto first = *static_cast<const unsigned char *>(message.data());
  if (first == kSubscribe) ++*subscriptions;
  if (first == kUnsubscribe && *subscriptions > 0) --*subscriptions;
}

// A full subscriber drops its copy inside ZeroMQ; the send itself never waits.
void SendAll(zmq::socket_t &socket, std::deque<std::string> &messages) {
  for (std::string &text : messages) {
    zmq::message_t message(text.data(), text.size());
    (void)socket.send(message, zmq::send_flags::dontwait);
  }
  messages.clear();
}

}  // namespace

void RunPublisher(zmq::socket_t socket, PublishQueue &queue) {
  int subscriptions = 0;
  std::deque<std::string> batch;
  try {
    for (;;) {
      zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0},
                                 {nullptr, queue.wake_descriptor(), ZMQ_POLLIN, 0}};
      zmq::poll(items, 2, std::chrono::milliseconds(-1));
      if (items[0].revents & ZMQ_POLLIN) {
        CountSubscription(socket, &subscriptions);
        queue.set_subscribers(subscriptions);
      }
      if (items[1].revents & ZMQ_POLLIN) {
        queue.TakeAll(&batch);
        SendAll(socket, batch);
      }
    }
  } catch (const zmq::error_t &) {
    // The context is shutting down (ETERM); the socket closes with linger 0.
  }
}

std::string DerivedPublishEndpoint(const std::string &request_endpoint) {
  if (request_endpoint.starts_with(kIpcScheme)) return request_endpoint + std::string(kIpcSuffix);
  const size_t colon = request_endpoint.rfind(':');
  if (!request_endpoint.starts_with(kTcpScheme) || colon < kTcpScheme.size())
    return request_endpoint;
  return request_endpoint.substr(0, colon + 1) + std::string(kAnyPort);
}

zmq::socket_t MakePublishSocket(zmq::context_t &context, int high_water_mark) {
  zmq::socket_t socket(context, zmq::socket_type::xpub);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::sndhwm, high_water_mark);
  socket.set(zmq::sockopt::xpub_verbose, 1);
  socket.set(zmq::sockopt::xpub_verboser, 1);
  // Subscribers send nothing but subscriptions; this bounds what one may send.
  socket.set(zmq::sockopt::maxmsgsize, kMaxSubscription);
  return socket;
}

}  // namespace quillo
