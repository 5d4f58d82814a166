// peer_guard.cpp: see peer_guard.h.
#include "peer_guard.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
// How long a stop waits for every monitor to say it stopped.
constexpr auto kStopDrainLimit = std::chrono::milliseconds(500);
// A monitor's event frame: the event (16 bits), then its value (32 bits), the descriptor.
constexpr size_t kEventFrameSize = 6;
// How often the inboxes are looked at. A peer sending tiny frames on the
// loopback grows the host by about 2 GB/s, so a check comes often enough to
// cut it within tens of megabytes.
constexpr auto kInboxCheckInterval = std::chrono::milliseconds(20);
// ZeroMQ's frame headers: a flags byte and a size of 1 byte, or of 8 past 255.
constexpr size_t kShortFrameHeader = 2;
constexpr size_t kLongFrameHeader = 9;
constexpr size_t kShortFrameMax = 255;
// A frame sealed with CURVE travels as the body of a MESSAGE command: the
// command's name with its length (8 bytes), a nonce (8), the box's
// authenticator (16) and the frame's flags (1), then the frame's bytes.
constexpr size_t kSealSize = 8 + 8 + 16 + 1;
// What an unfinished honest request can hold besides its own bytes: the
// frame headers and ZeroMQ's read buffer.
constexpr size_t kPartialSlack = 64 << 10;
// All peers' inboxes together, by default: even in tiny frames, at 32 times
// their size, they then hold about 512 MiB.
constexpr size_t kDefaultInboxTotal = size_t{16} << 20;

// Bytes the kernel has received on a tcp connection and not yet handed to
// ZeroMQ subtracted; false for a connection that is not tcp.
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

// How long a serving thread waits for the guard's verdict on a new peer,
// and how often it looks.
constexpr auto kVerdictPatience = std::chrono::seconds(2);
constexpr auto kVerdictPoll = std::chrono::milliseconds(1);

// The inode of the socket on a descriptor; 0 when it is closed.
uint64_t SocketInode(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 ? static_cast<uint64_t>(status.st_ino) : 0;
}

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

InboundLedger::InboundLedger(int readers)
    : taken_(new std::atomic<uint64_t>[kLedgerDescriptors]),
      verdicts_(new std::atomic<uint64_t>[kLedgerDescriptors]),
      readers_count_(readers),
      readers_(new Reader[static_cast<size_t>(readers)]) {
  for (int fd = 0; fd < kLedgerDescriptors; ++fd) {
    taken_[fd].store(0, std::memory_order_relaxed);
    verdicts_[fd].store(0, std::memory_order_relaxed);
  }
}

void InboundLedger::Decide(int fd, bool admitted) {
  const uint64_t inode = SocketInode(fd);
  if (fd >= 0 && fd < kLedgerDescriptors && inode != 0)
    verdicts_[fd].store(inode << 1 | (admitted ? 1 : 0), std::memory_order_release);
}

InboundLedger::Verdict InboundLedger::AwaitVerdict(int fd) const {
  if (fd < 0 || fd >= kLedgerDescriptors) return Verdict::kAdmitted;
  const auto give_up = std::chrono::steady_clock::now() + kVerdictPatience;
  for (;;) {
    const uint64_t inode = SocketInode(fd);
    if (inode == 0) return Verdict::kGone;
    const uint64_t verdict = verdicts_[fd].load(std::memory_order_acquire);
    if (verdict >> 1 == inode) return (verdict & 1) != 0 ? Verdict::kAdmitted : Verdict::kRefused;
    if (std::chrono::steady_clock::now() >= give_up) return Verdict::kAdmitted;
    std::this_thread::sleep_for(kVerdictPoll);
  }
}

uint64_t InboundLedger::WireSize(const zmq::message_t &frame) const {
  const size_t body = frame.size() + (sealed_ ? kSealSize : 0);
  return body + (body > kShortFrameMax ? kLongFrameHeader : kShortFrameHeader);
}

void InboundLedger::Add(int fd, uint64_t bytes) {
  if (fd >= 0 && fd < kLedgerDescriptors) taken_[fd].fetch_add(bytes, std::memory_order_relaxed);
}

uint64_t InboundLedger::Taken(int fd) const {
  return fd >= 0 && fd < kLedgerDescriptors ? taken_[fd].load(std::memory_order_relaxed) : 0;
}

size_t DefaultPartialLimit() { return QUILLO_REQUEST_MAX + kPartialSlack; }

size_t DefaultInboxLimit() {
  return static_cast<size_t>(kQueuedRequests + 2) * (QUILLO_REQUEST_MAX + 2 * kLongFrameHeader);
}

size_t DefaultInboxTotal() { return kDefaultInboxTotal; }

PeerGuard::PeerGuard(zmq::context_t &context, const std::vector<zmq::socket_t *> &sockets, int cap,
                     int subscriber_cap, std::atomic<int> &connected, InboundLedger &ledger,
                     InboxLimits limits, AccessCounters &counters)
    : cap_(cap),
      subscriber_cap_(subscriber_cap),
      ledger_(ledger),
      limits_(limits),
      counters_(counters),
      connected_(connected),
      live_(sockets.size()),
      ended_early_(sockets.size()),
      progress_(sockets.size()) {
  for (size_t i = 0; i < sockets.size(); ++i) {
    const std::string endpoint = MonitorEndpoint(this, i);
    if (zmq_socket_monitor(sockets[i]->handle(), endpoint.c_str(), kWatchedEvents) != 0)
      throw zmq::error_t();
    watched_.push_back(sockets[i]->handle());
    zmq::socket_t monitor(context, zmq::socket_type::pair);
    monitor.set(zmq::sockopt::linger, 0);
    monitor.connect(endpoint);
    monitors_.push_back(std::move(monitor));
  }
  thread_ = std::thread(&PeerGuard::Run, this);
}

PeerGuard::~PeerGuard() { Stop(); }

void PeerGuard::Stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

// ZeroMQ drops, without freeing it, an event that its monitor cannot hand
// over; so the monitors are stopped while their sockets still serve, and
// every event still on its way is read, up to the one that says the
// monitor stopped, before the guard's sockets close. (The monitor's own
// lock makes stopping it safe beside the thread that uses the socket.)
void PeerGuard::StopMonitors() {
  for (void *socket : watched_) (void)zmq_socket_monitor(socket, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainLimit;
  for (size_t i = 0; i < monitors_.size(); ++i) {
    zmq::socket_t &monitor = monitors_[i];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      zmq::pollitem_t item{monitor.handle(), 0, ZMQ_POLLIN, 0};
      if (left.count() <= 0 || zmq::poll(&item, 1, left) == 0) break;
      if (Handle(i) == ZMQ_EVENT_MONITOR_STOPPED) break;
    }
  }
}

void PeerGuard::Run() {
  std::vector<zmq::pollitem_t> items;
  for (zmq::socket_t &monitor : monitors_) items.push_back({monitor.handle(), 0, ZMQ_POLLIN, 0});
  try {
    auto next_check = std::chrono::steady_clock::now() + kInboxCheckInterval;
    while (!stopping_.load()) {
      zmq::poll(items, kInboxCheckInterval);
      for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].revents & ZMQ_POLLIN) Handle(i);
      }
      if (std::chrono::steady_clock::now() >= next_check) {
        CheckInboxes();
        next_check = std::chrono::steady_clock::now() + kInboxCheckInterval;
      }
    }
    StopMonitors();
  } catch (const zmq::error_t &error) {
    if (error.num() != ETERM)
      std::fprintf(stderr, "quillo: the peer guard stopped: %s\n", error.what());
  }
  monitors_.clear();
}

// [event and descriptor] [endpoint]; answers the event's kind (0 for a
// frame that is not an event).
uint16_t PeerGuard::Handle(size_t index) {
  zmq::socket_t &monitor = monitors_[index];
  const bool subscriber = index + 1 == monitors_.size();
  zmq::message_t event;
  zmq::message_t address;
  (void)monitor.recv(event);
  if (event.more()) (void)monitor.recv(address);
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
  std::set<int> &live = live_[index];
  std::set<int> &ended_early = ended_early_[index];
  if (kind == ZMQ_EVENT_DISCONNECTED) {
    if (live.erase(descriptor) == 0) {
      ended_early.insert(descriptor);
      return kind;
    }
    connected_.fetch_sub(1, std::memory_order_relaxed);
    if (subscriber) --subscribers_;
    connections_.erase(descriptor);
  } else if (kind == ZMQ_EVENT_ACCEPTED) {
    if (ended_early.erase(descriptor) != 0) return kind;
    // Counted until ZeroMQ reports it gone, which the shutdown brings about.
    live.insert(descriptor);
    const int connected = connected_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (subscriber) ++subscribers_;
    if (connected > cap_ || (subscriber && subscribers_ > subscriber_cap_)) {
      AccessCounters::Count(counters_.peers_over_cap);
      ledger_.Decide(descriptor, false);
      shutdown(descriptor, SHUT_RDWR);
      return kind;
    }
    ledger_.Decide(descriptor, true);
    // A request of an earlier connection on the same descriptor may still be
    // counted after this; it only makes the new one look smaller.
    connections_.insert_or_assign(descriptor, Watched{index, ledger_.Taken(descriptor)});
  }
  return kind;
}

// Whether each socket's serving thread was free to take a waiting request
// since the last check: it waits for one now, or it has taken more requests
// than the socket has connections, which it serves in turn. The publish
// socket's subscribers send only their subscriptions, which are never
// counted as taken: their whole inbox is unfinished.
void PeerGuard::SeeProgress() {
  for (size_t i = 0; i < progress_.size(); ++i) {
    Progress &progress = progress_[i];
    if (static_cast<int>(i) >= ledger_.readers()) {
      progress.free = true;
      continue;
    }
    InboundLedger::Reader &reader = ledger_.reader(static_cast<int>(i));
    const bool waiting = reader.waiting();  // first: what it counted before shows now
    const uint64_t messages = reader.messages();
    progress.free = waiting || messages - progress.messages > live_[i].size();
    progress.messages = messages;
  }
}

void PeerGuard::Cut(int fd, const char *why, uint64_t bytes) {
  std::fprintf(stderr, "quillo: %s held %llu bytes; it is cut off\n", why,
               static_cast<unsigned long long>(bytes));
  AccessCounters::Count(counters_.cut_inboxes);
  shutdown(fd, SHUT_RDWR);
}

// A request is counted once a serving thread took it, which may be a little
// after ZeroMQ read it; the bounds are far above one request.
void PeerGuard::CheckInboxes() {
  SeeProgress();
  uint64_t total = 0;
  for (auto it = connections_.begin(); it != connections_.end();) {
    uint64_t read = 0;
    const int fd = it->first;
    Watched &watched = it->second;
    if (!BytesReadByZeroMq(fd, &read)) {
      it = connections_.erase(it);  // not tcp: not watched
      continue;
    }
    const uint64_t taken = ledger_.Taken(fd) - watched.base;
    const uint64_t inbox = read > taken ? read - taken : 0;
    // What was held at the last check and is still not taken, although the
    // thread was free to take it, is a message still arriving.
    const bool unfinished =
        taken == watched.taken && watched.inbox > limits_.partial && progress_[watched.socket].free;
    watched.taken = taken;
    watched.inbox = inbox;
    if (unfinished || inbox > limits_.peer) {
      Cut(fd, unfinished ? "a peer's unfinished message" : "a peer's unfinished requests", inbox);
      it = connections_.erase(it);
      continue;
    }
    total += inbox;
    ++it;
  }
  while (total > limits_.total) total -= CutLargest();
}

// Cuts the connection with the largest inbox; answers that inbox.
uint64_t PeerGuard::CutLargest() {
  auto largest = std::max_element(
      connections_.begin(), connections_.end(),
      [](const auto &a, const auto &b) { return a.second.inbox < b.second.inbox; });
  const uint64_t inbox = largest->second.inbox;
  Cut(largest->first, "the largest inbox, all peers' being past their total,", inbox);
  connections_.erase(largest);
  return inbox;
}

}  // namespace quillo
