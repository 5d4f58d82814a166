// peer_guard_test.cpp: a flood of idle connections against a host with few
// descriptors costs only the flood: the peers already connected are served,
// and the host can still open files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "peer_guard.h"
#include "quillo.h"
#include "quillo_client.h"
#include "testing/loopback_port.h"

namespace {

constexpr int kTimeoutMs = 20000;
constexpr auto kGuard = std::chrono::seconds(20);  // a bound only a broken server reaches
constexpr auto kPause = std::chrono::milliseconds(10);
constexpr rlim_t kDescriptorLimit = 256;
constexpr int kMaxPeers = 32;
constexpr int kFloodConnections = 400;  // more than the limit

int Add(void *ctx) {
  int32_t a = 0, b = 0;
  if (int rc = quillo_pop_param(ctx, &a, 4, &b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0))
    return rc;
  const int32_t sum = a + b;
  return quillo_push_param(ctx, &sum, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                           0);
}

int32_t Sum(quillo::Client &client, int32_t a, int32_t b) {
  quillo::Reply reply;
  int32_t sum = 0;
  if (client.Call(quillo::Request("add").Int(a).Int(b), &reply) != QUILLO_OK) return -1;
  if (reply.status() != QUILLO_OK || reply.NextInt(&sum) != QUILLO_OK) return -1;
  return sum;
}

// In a child of its own, with its own descriptors: waits for the go, opens
// the connections without waiting for them, says so, and idles until killed.
[[noreturn]] void Flood(int port, int go, int done) {
  char byte = 0;
  if (read(go, &byte, 1) != 1) _exit(1);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  for (int i = 0; i < kFloodConnections; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd >= 0) (void)connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  }
  if (write(done, &byte, 1) != 1) _exit(1);
  for (;;) pause();
}

bool CanOpenAFile() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(PeerCapTest, IdleFloodCostsOnlyItselfAndFilesCanStillBeOpened) {
  const int port = FreeLoopbackPort();
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) Flood(port, go[0], done[1]);

  const rlimit limit{kDescriptorLimit, kDescriptorLimit};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  setenv("QUILLO_MAX_PEERS", std::to_string(kMaxPeers).c_str(), 1);
  setenv("QUILLO_WORKERS", "2", 1);
  setenv("QUILLO_IO_THREADS", "2", 1);
  ASSERT_EQ(proxy_regist_fun("add", Add), QUILLO_OK);
  quillo::Client connected;
  ASSERT_EQ(connected.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  ASSERT_EQ(Sum(connected, 1, 2), 3);

  char byte = 1;
  ASSERT_EQ(write(go[1], &byte, 1), 1);
  ASSERT_EQ(read(done[0], &byte, 1), 1);
  // The flood is cut off as it is accepted; until then files may be short.
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  bool opened = CanOpenAFile();
  while (!opened && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kPause);
    opened = CanOpenAFile();
  }
  EXPECT_TRUE(opened) << "the host's descriptors stayed exhausted";
  EXPECT_EQ(Sum(connected, 20, 22), 42);

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(quillo_stop(), QUILLO_OK);
}

// A peer that speaks ZeroMQ's wire protocol by hand, as a hostile one would:
// a ZeroMQ socket itself holds back a message until its last frame.
class RawPeer {
 public:
  static constexpr int kStalledSendSeconds = 2;

  explicit RawPeer(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    // A send that waits this long finds a host that no longer reads.
    const timeval stalled{kStalledSendSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &stalled, sizeof stalled);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &stalled, sizeof stalled);
  }
  ~RawPeer() { close(fd_); }

  // The greeting of version 3.0 with the NULL mechanism, then READY as a DEALER.
  bool Greet() {
    std::string greeting(64, '\0');
    greeting[0] = '\xff';
    greeting[9] = '\x7f';
    greeting[10] = 3;
    greeting.replace(12, 4, "NULL");
    const std::string property =
        std::string("\x0bSocket-Type") + std::string("\0\0\0\x06", 4) + "DEALER";
    const std::string ready = std::string("\x05READY") + property;
    if (!connected_ || !Send(greeting)) return false;
    // The server's greeting, read whole before our READY.
    char theirs[64];
    for (size_t got = 0; got < sizeof theirs;) {
      const ssize_t n = recv(fd_, theirs + got, sizeof theirs - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return Send(std::string("\x04") + static_cast<char>(ready.size()) + ready);
  }

  bool Send(const std::string &bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

 private:
  int fd_;
  bool connected_ = false;
};

// One message of endless 1-byte frames is cut off once it holds more than the
// peer's inbox; everyone else is served on.
TEST(PeerInboxTest, EndlessMessageCutsOffItsSenderAndTheHostLives) {
  constexpr size_t kInbox = 1 << 20;
  constexpr size_t kMaxBytes = 256u << 20;  // far more than the inbox
  const int port = FreeLoopbackPort();
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  setenv("QUILLO_PEER_INBOX", std::to_string(kInbox).c_str(), 1);
  ASSERT_EQ(proxy_regist_fun("add", Add), QUILLO_OK);
  quillo::Client connected;
  ASSERT_EQ(connected.Open(endpoint.c_str(), kTimeoutMs), QUILLO_OK);
  ASSERT_EQ(Sum(connected, 1, 2), 3);

  RawPeer hostile(port);
  ASSERT_TRUE(hostile.Greet());
  std::string frames;
  for (int i = 0; i < 1 << 14; ++i) frames += std::string("\x01\x01x", 3);  // "more", 1 byte, 'x'
  size_t sent = 0;
  while (sent < kMaxBytes && hostile.Send(frames)) sent += frames.size();
  EXPECT_LT(sent, kMaxBytes) << "the endless message was taken in whole";
  EXPECT_EQ(Sum(connected, 20, 22), 42);
  EXPECT_EQ(quillo_stop(), QUILLO_OK);
}

TEST(PeerCapTest, CapLeavesWhatIsInUseAndTheReserveFree) {
  EXPECT_EQ(quillo::PeerCap(500, 1024, 40), 500);
  EXPECT_EQ(quillo::PeerCap(5000, 1024, 40), 1024 - 40 - quillo::kReservedDescriptors);
  EXPECT_EQ(quillo::PeerCap(5000, 10, 40), 1);
}

}  // namespace
