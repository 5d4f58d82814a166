// endpoint_probe.cpp: see endpoint_probe.h.
#include "endpoint_probe/endpoint_probe.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace var_probe {
namespace {

constexpr char kTcp[] = "tcp://";
constexpr char kIpc[] = "ipc://";
constexpr int kProbeMs = 300;   // for one connect to complete
constexpr int kWindowMs = 250;  // refusals all through it mean nobody listens
constexpr int kRetryMs = 20;
constexpr char kRefused[] = "connection refused";

// Closes the socket at the end of the scope.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// True when the connect was refused; a connect still pending after the probe
// time counts as not refused.
bool ConnectRefused(int family, const sockaddr *address, socklen_t length) {
  Socket socket_fd(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (socket_fd.fd() < 0) return false;
  if (connect(socket_fd.fd(), address, length) == 0) return false;
  if (errno == ECONNREFUSED || errno == ENOENT) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting = {socket_fd.fd(), POLLOUT, 0};
  if (poll(&waiting, 1, kProbeMs) <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(socket_fd.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
  return error == ECONNREFUSED;
}

bool TcpRefused(const std::string &place) {
  // HOST:PORT, with an IPv6 host in brackets.
  const size_t colon = place.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = place.substr(0, colon);
  const std::string port = place.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool refused = found != nullptr;
  for (addrinfo *at = found; at != nullptr && refused; at = at->ai_next)
    refused = ConnectRefused(at->ai_family, at->ai_addr, at->ai_addrlen);
  freeaddrinfo(found);
  return refused;
}

bool IpcRefused(const std::string &path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  memcpy(address.sun_path, path.data(), path.size());
  return ConnectRefused(AF_UNIX, reinterpret_cast<const sockaddr *>(&address), sizeof address);
}

bool Refused(const std::string &endpoint) {
  if (endpoint.rfind(kTcp, 0) == 0) return TcpRefused(endpoint.substr(strlen(kTcp)));
  if (endpoint.rfind(kIpc, 0) == 0) return IpcRefused(endpoint.substr(strlen(kIpc)));
  return false;
}

}  // namespace

// A server that is starting may bind a moment later: only refusals all
// through a short window count.
std::string NobodyListens(const std::string &endpoint) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWindowMs);
  while (Refused(endpoint)) {
    if (std::chrono::steady_clock::now() >= until) return kRefused;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
  return "";
}

}  // namespace var_probe
