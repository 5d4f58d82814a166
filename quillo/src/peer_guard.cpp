// peer_guard.cpp: see peer_guard.h.
#include "peer_guard.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "quillo_protocol.h"

namespace quillo {
namespace {

constexpr int kWatchedEvents = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_MONITOR_STOPPED;
// How long a stop waits for the monitor to say it stopped.
constexpr auto kStopDrainLimit = std::chrono::milliseconds(500);
// A monitor's event frame: the event (16 bits), then its value (32 bits), the descriptor.
constexpr size_t kEventFrameSize = 6;
constexpr const char *kMonitorPrefix = "inproc://quillo-subscribers-";
// How often the inboxes are looked at. A peer sending tiny frames on the
// loopback sends about 2 GB/s, so a check comes often enough to cut it
// within tens of megabytes.
constexpr auto kInboxCheckInterval = std::chrono::milliseconds(20);
// The largest frame header: a flags byte and a size of 8 bytes.
constexpr size_t kLongFrameHeader = 9;
// What an unfinished honest request can hold besides its own bytes: its
// frame headers and what one read brings in with it.
constexpr size_t kPartialSlack = 64 << 10;
// Whole requests one peer's unread requests have room for, by default.
constexpr size_t kUnreadRequests = 64;
constexpr size_t kDefaultInboxTotal = size_t{16} << 20;

// Bytes the kernel has received on a tcp connection and handed to ZeroMQ;
// false for a connection that is not tcp.
bool BytesReadByZeroMq(int fd, uint64_t *bytes) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  int unread = 0;
  if (ioctl(fd, FIONREAD, &unread) != 0) return false;
  const auto queued = static_cast<uint64_t>(std::max(unread, 0));
  *bytes = info.tcpi_bytes_received > queued ? info.tcpi_bytes_received - queued : 0;
  return true;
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
  return limit.rlim_cur > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX
                                                         : static_cast<int>(limit.rlim_cur);
}

int OpenDescriptors() {
  DIR *directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 0;
  int count = 0;
  while (const dirent *entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the listing's own
}

int PeerCap(int wanted, int descriptor_limit, int in_use) {
  return std::max(1, std::min(wanted, descriptor_limit - in_use - kReservedDescriptors));
}

size_t DefaultPartialLimit() { return QUILLO_REQUEST_MAX + kPartialSlack; }

size_t DefaultInboxLimit() {
  return (kUnreadRequests + 2) * (QUILLO_REQUEST_MAX + 2 * kLongFrameHeader);
}

size_t DefaultInboxTotal() { return kDefaultInboxTotal; }

PeerGuard::PeerGuard(zmq::context_t &context, zmq::socket_t &publish, int cap, int subscriber_cap,
                     std::atomic<int> &connected, InboxLimits limits, AccessCounters &counters)
    : monitor_(context, zmq::socket_type::pair),
      watched_(publish.handle()),
      cap_(cap),
      subscriber_cap_(subscriber_cap),
      limits_(limits),
      counters_(counters),
      connected_(connected) {
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "%s%p", kMonitorPrefix, static_cast<void *>(this));
  if (zmq_socket_monitor(watched_, endpoint, kWatchedEvents) != 0) throw zmq::error_t();
  monitor_.set(zmq::sockopt::linger, 0);
  monitor_.connect(endpoint);
  thread_ = std::thread(&PeerGuard::Run, this);
}

PeerGuard::~PeerGuard() { Stop(); }

void PeerGuard::Stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

// ZeroMQ drops, without freeing it, an event that its monitor cannot hand
// over; so the monitor is stopped while its socket still serves, and every
// event still on its way is read, up to the one that says the monitor
// stopped, before the guard's socket closes. (The monitor's own lock makes
// stopping it safe beside the thread that uses the socket.)
void PeerGuard::StopMonitor() {
  (void)zmq_socket_monitor(watched_, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainLimit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    zmq::pollitem_t item{monitor_.handle(), 0, ZMQ_POLLIN, 0};
    if (left.count() <= 0 || zmq::poll(&item, 1, left) == 0) break;
    if (Handle() == ZMQ_EVENT_MONITOR_STOPPED) break;
  }
}

void PeerGuard::Run() {
  try {
    auto next_check = std::chrono::steady_clock::now() + kInboxCheckInterval;
    while (!stopping_.load()) {
      zmq::pollitem_t item{monitor_.handle(), 0, ZMQ_POLLIN, 0};
      zmq::poll(&item, 1, kInboxCheckInterval);
      if (item.revents & ZMQ_POLLIN) Handle();
      if (std::chrono::steady_clock::now() >= next_check) {
        CheckInboxes();
        next_check = std::chrono::steady_clock::now() + kInboxCheckInterval;
      }
    }
    StopMonitor();
  } catch (const zmq::error_t &error) {
    if (error.num() != ETERM)
      std::fprintf(stderr, "quillo: the peer guard stopped: %s\n", error.what());
  }
  monitor_.close();
}

// [event and descriptor] [endpoint]; answers the event's kind (0 for a
// frame that is not an event).
uint16_t PeerGuard::Handle() {
  zmq::message_t event;
  zmq::message_t address;
  (void)monitor_.recv(event);
  if (event.more()) (void)monitor_.recv(address);
  if (event.size() != kEventFrameSize) return 0;
  uint16_t kind = 0;
  uint32_t fd = 0;
  std::memcpy(&kind, event.data(), sizeof kind);
  std::memcpy(&fd, static_cast<const char *>(event.data()) + sizeof kind, sizeof fd);
  const int descriptor = static_cast<int>(fd);
  // Its value is an errno, not a descriptor: the connection's end follows.
  if (kind == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
    AccessCounters::Count(counters_.cut_handshakes);
    return kind;
  }
  // ZeroMQ reports a connection accepted only after handing it to an I/O
  // thread, which may already have seen it end (a peer that connects and
  // closes at once): its end then comes first. Such a connection is never
  // counted, so that it neither frees a place it did not take nor is shut
  // down after its descriptor went to someone else.
  if (kind == ZMQ_EVENT_DISCONNECTED) {
    if (subscribers_.erase(descriptor) == 0) {
      ended_early_.insert(descriptor);
      return kind;
    }
    connected_.fetch_sub(1, std::memory_order_relaxed);
  } else if (kind == ZMQ_EVENT_ACCEPTED) {
    if (ended_early_.erase(descriptor) != 0) return kind;
    // Counted until ZeroMQ reports it gone, which the shutdown brings about.
    subscribers_.insert_or_assign(descriptor, 0);
    const int connected = connected_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (connected > cap_ || static_cast<int>(subscribers_.size()) > subscriber_cap_) {
      AccessCounters::Count(counters_.peers_over_cap);
      shutdown(descriptor, SHUT_RDWR);
    }
  }
  return kind;
}

void PeerGuard::Cut(int fd, const char *why, uint64_t bytes) {
  std::fprintf(stderr, "quillo: %s held %llu bytes; it is cut off\n", why,
               static_cast<unsigned long long>(bytes));
  AccessCounters::Count(counters_.cut_inboxes);
  shutdown(fd, SHUT_RDWR);
}

// A subscriber sends only its handshake and subscriptions: what ZeroMQ has
// read from it past the bound on an unfinished message is one still arriving.
void PeerGuard::CheckInboxes() {
  uint64_t total = 0;
  for (auto &[fd, inbox] : subscribers_) {
    uint64_t read = 0;
    if (!BytesReadByZeroMq(fd, &read) || inbox > limits_.partial) continue;  // ipc, or cut
    inbox = read;
    if (inbox > limits_.partial) {
      Cut(fd, "a subscriber's unfinished message", inbox);
      continue;
    }
    total += inbox;
  }
  while (total > limits_.total) {
    auto largest = subscribers_.end();
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (it->second <= limits_.partial &&
          (largest == subscribers_.end() || it->second > largest->second))
        largest = it;
    }
    if (largest == subscribers_.end() || largest->second == 0) break;
    Cut(largest->first, "the largest inbox, all subscribers' being past their total,",
        largest->second);
    total -= largest->second;
    largest->second = limits_.partial + 1;  // cut: no longer counted
  }
}

}  // namespace quillo
