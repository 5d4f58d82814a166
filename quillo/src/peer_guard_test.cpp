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
  if (int rc = quillo_pop_param(ctx, &a, 4, &b, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)) return rc;
  const int32_t sum = a + b;
  return quillo_push_param(ctx, &sum, 4, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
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

TEST(PeerCapTest, CapLeavesTheReserveFree) {
  EXPECT_EQ(quillo::PeerCap(500, 1024), 500);
  EXPECT_EQ(quillo::PeerCap(5000, 1024), 1024 - quillo::kReservedDescriptors);
  EXPECT_EQ(quillo::PeerCap(5000, 10), 1);
}

}  // namespace
