// handshake_watch.cpp: see handshake_watch.h.
#include "handshake_watch.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace quillo {
namespace {

constexpr int kFailureEvents =
    ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

// Each event is two frames: the event's number and value, then the endpoint.
constexpr size_t kEventNumberSize = sizeof(uint16_t);

// Monitors are bound by name in the context; each needs a name of its own.
std::string NextMonitorName() {
  static std::atomic<uint64_t> monitors{0};
  return "inproc://quillo-handshakes-" + std::to_string(monitors.fetch_add(1));
}

}  // namespace

void HandshakeWatch::Watch(zmq::context_t &context, zmq::socket_t &socket) {
  events_.reset();
  const std::string name = NextMonitorName();
  if (zmq_socket_monitor(socket.handle(), name.c_str(), kFailureEvents) != 0) throw zmq::error_t();
  zmq::socket_t events(context, zmq::socket_type::pair);
  events.set(zmq::sockopt::linger, 0);
  events.connect(name);
  events_.emplace(std::move(events));
}

void HandshakeWatch::Stop(zmq::socket_t &socket) {
  if (!events_) return;
  (void)zmq_socket_monitor(socket.handle(), nullptr, 0);
  events_.reset();
}

bool HandshakeWatch::TakeFailure() {
  bool failed = false;
  zmq::message_t frame;
  while (events_->recv(frame, zmq::recv_flags::dontwait)) {
    if (frame.more() && frame.size() >= kEventNumberSize) {
      uint16_t event;
      std::memcpy(&event, frame.data(), sizeof event);
      failed = failed || (event & kFailureEvents) != 0;
    }
  }
  return failed;
}

}  // namespace quillo
