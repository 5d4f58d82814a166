// loopback_port.h: a TCP port on the loopback for a test's server.
//
// Ports below the kernel's ephemeral range (32768 and up) are never handed
// out as the source port of an outgoing connection, so a port found free here
// stays free until the server binds it, unless another test takes it first;
// the search starts at a different place in each test process to make that
// rare, and a server that cannot bind says so.
#ifndef TESTING_LOOPBACK_PORT_H_
#define TESTING_LOOPBACK_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

inline int FreeLoopbackPort() {
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  static int next = static_cast<int>(getpid() * 131 % kCount);
  for (int tries = 0; tries < kCount; ++tries) {
    const int port = kFirst + next;
    next = (next + 1) % kCount;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return -1;
}

inline std::string FreeLoopbackEndpoint() {
  return "tcp://127.0.0.1:" + std::to_string(FreeLoopbackPort());
}

#endif  // TESTING_LOOPBACK_PORT_H_
