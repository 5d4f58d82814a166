// handshake_watch.cpp: see handshake_watch.h.
#include "handshake_watch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace quillo {
namespace {

// A refusal by the server's authenticator, or a handshake the two sides
// cannot agree on (one speaks in the clear, the other needs keys), is final
// at once.
constexpr int kRefusalEvents =
    ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;
// A handshake cut off without a reason is what a wrong server key looks
// like, but also what a server that stops or restarts mid-handshake gives:
// it counts as a refusal only when the next attempt fails the same way.
constexpr int kUnexplainedEvent = ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL;
constexpr int kUnexplainedFailuresForRefusal = 2;
constexpr int kWatchedEvents =
    kRefusalEvents | kUnexplainedEvent | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_MONITOR_STOPPED;
// How long a stop waits for the monitor to say it stopped.
constexpr std::chrono::milliseconds kStopDrainLimit{100};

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
  unexplained_failures_ = 0;
  const std::string name = NextMonitorName();
  if (zmq_socket_monitor(socket.handle(), name.c_str(), kWatchedEvents) != 0) throw zmq::error_t();
  zmq::socket_t events(context, zmq::socket_type::pair);
  events.set(zmq::sockopt::linger, 0);
  events.connect(name);
  events_.emplace(std::move(events));
}

// Every event still on its way is read before the monitor's socket closes,
// up to the one that says the monitor stopped: events left unread in a
// closing monitor pipe are never freed by ZeroMQ.
void HandshakeWatch::Stop(zmq::socket_t &socket) {
  if (!events_) return;
  (void)zmq_socket_monitor(socket.handle(), nullptr, 0);
  zmq::message_t frame;
  for (;;) {
    zmq::pollitem_t item{events_->handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, kStopDrainLimit) == 0) break;
    if (!events_->recv(frame, zmq::recv_flags::dontwait)) break;
    uint16_t event = 0;
    if (frame.more() && frame.size() >= kEventNumberSize)
      std::memcpy(&event, frame.data(), sizeof event);
    if (frame.more()) (void)events_->recv(frame, zmq::recv_flags::dontwait);
    if (event == ZMQ_EVENT_MONITOR_STOPPED) break;
  }
  events_.reset();
}

bool HandshakeWatch::TakeFailure() {
  bool refused = false;
  zmq::message_t frame;
  while (events_->recv(frame, zmq::recv_flags::dontwait)) {
    if (!frame.more() || frame.size() < kEventNumberSize) continue;
    uint16_t event;
    std::memcpy(&event, frame.data(), sizeof event);
    if (event & kRefusalEvents) refused = true;
    if (event & ZMQ_EVENT_HANDSHAKE_SUCCEEDED) unexplained_failures_ = 0;
    if ((event & kUnexplainedEvent) && ++unexplained_failures_ >= kUnexplainedFailuresForRefusal)
      refused = true;
  }
  return refused;
}

}  // namespace quillo
