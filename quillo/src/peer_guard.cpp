// peer_guard.cpp: see peer_guard.h.
#include "peer_guard.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quillo {
namespace {

constexpr int kWatchedEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED;
// A monitor's event frame: the event (16 bits), then its value (32 bits), the descriptor.
constexpr size_t kEventFrameSize = 6;

std::string MonitorEndpoint(const void *guard, size_t index) {
  char text[64];
  std::snprintf(text, sizeof text, "inproc://quillo-peers-%p-%zu", guard, index);
  return text;
}

}  // namespace

int RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(limit.rlim_cur);
}

int PeerCap(int wanted, int descriptor_limit) {
  return std::max(1, std::min(wanted, descriptor_limit - kReservedDescriptors));
}

PeerGuard::PeerGuard(zmq::context_t &context, const std::vector<zmq::socket_t *> &sockets, int cap) : cap_(cap) {
  for (size_t i = 0; i < sockets.size(); ++i) {
    const std::string endpoint = MonitorEndpoint(this, i);
    if (zmq_socket_monitor(sockets[i]->handle(), endpoint.c_str(), kWatchedEvents) != 0) throw zmq::error_t();
    zmq::socket_t monitor(context, zmq::socket_type::pair);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.connect(endpoint);
    monitors_.push_back(std::move(monitor));
  }
  thread_ = std::thread(&PeerGuard::Run, this);
}

PeerGuard::~PeerGuard() {
  if (thread_.joinable()) thread_.join();
}

void PeerGuard::Run() {
  std::vector<zmq::pollitem_t> items;
  for (zmq::socket_t &monitor : monitors_) items.push_back({monitor.handle(), 0, ZMQ_POLLIN, 0});
  try {
    for (;;) {
      zmq::poll(items, std::chrono::milliseconds(-1));
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].revents & ZMQ_POLLIN) Handle(monitors_[i]);
      }
    }
  } catch (const zmq::error_t &error) {
    if (error.num() != ETERM) std::fprintf(stderr, "quillo: the peer guard stopped: %s\n", error.what());
  }
  monitors_.clear();
}

// [event and descriptor] [endpoint]
void PeerGuard::Handle(zmq::socket_t &monitor) {
  zmq::message_t event;
  zmq::message_t address;
  (void)monitor.recv(event);
  if (event.more()) (void)monitor.recv(address);
  if (event.size() != kEventFrameSize) return;
  uint16_t kind = 0;
  uint32_t fd = 0;
  std::memcpy(&kind, event.data(), sizeof kind);
  std::memcpy(&fd, static_cast<const char *>(event.data()) + sizeof kind, sizeof fd);
  if (kind == ZMQ_EVENT_DISCONNECTED) {
    --connected_;
  } else if (kind == ZMQ_EVENT_ACCEPTED) {
    // Counted until ZeroMQ reports it gone, which the shutdown brings about.
    ++connected_;
    if (connected_ > cap_) shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
}

}  // namespace quillo
