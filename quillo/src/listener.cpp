// listener.cpp: see listener.h.
#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zmq.hpp>

#include "wire.h"

namespace quillo {
namespace {

// What ZeroMQ itself asks of listen(2) by default.
constexpr int kBacklog = 100;
constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kIpcScheme = "ipc://";

std::string SystemError(const char *what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A resolved "tcp://ADDRESS:PORT", ADDRESS numeric, IPv6 in brackets.
bool ParseTcp(const std::string &resolved, sockaddr_storage *address, socklen_t *length) {
  const std::string rest = resolved.substr(kTcpScheme.size());
  const size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = rest.substr(0, colon);
  const int port = std::atoi(rest.c_str() + colon + 1);
  std::memset(address, 0, sizeof *address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    *length = sizeof *v6;
    return inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1;
  }
  auto *v4 = reinterpret_cast<sockaddr_in *>(address);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  *length = sizeof *v4;
  return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

bool SetFlag(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value) == 0;
}

}  // namespace

// The probe has a context of its own: closing that context waits until the
// probe's listening socket is closed (and its ipc file removed), so the
// address is free again before our own sockets bind it.
bool Listeners::Open(const std::string &endpoint, int count, std::string *error) {
  if (!socket_file_.Claim(endpoint, error)) return false;
  try {
    zmq::context_t context(1);
    zmq::socket_t probe(context, zmq::socket_type::router);
    probe.set(zmq::sockopt::linger, 0);
    probe.set(zmq::sockopt::ipv6, 1);
    probe.bind(endpoint);
    resolved_ = probe.get(zmq::sockopt::last_endpoint);
    probe.close();
    context.close();
  } catch (const zmq::error_t &failure) {
    *error = failure.what();
    // ZeroMQ takes a name in a tcp endpoint to bind for an interface's name.
    if (failure.num() == ENODEV) *error += " (bind to an address or an interface, not a host name)";
    return false;
  }
  const bool opened =
      wire::IsIpcEndpoint(resolved_) ? OpenIpc(count, error) : OpenTcp(count, error);
  if (!opened) CloseAll();
  return opened;
}

bool Listeners::OpenTcp(int count, std::string *error) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!ParseTcp(resolved_, &address, &length)) {
    *error = "cannot read the resolved endpoint " + resolved_;
    return false;
  }
  for (int i = 0; i < count; ++i) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      *error = SystemError("socket");
      return false;
    }
    fds_.push_back(fd);
    if (!SetFlag(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !SetFlag(fd, SOL_SOCKET, SO_REUSEPORT, 1) ||
        (address.ss_family == AF_INET6 && !SetFlag(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0))) {
      *error = SystemError("setsockopt");
      return false;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        listen(fd, kBacklog) != 0) {
      *error = SystemError("bind");
      return false;
    }
  }
  return true;
}

bool Listeners::OpenIpc(int count, std::string *error) {
  const std::string path = resolved_.substr(kIpcScheme.size());
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "the ipc path is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const bool abstract = path[0] == '@';
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  // The probe's file is gone with the probe; a stale one is taken over (the
  // lock says no live host made it).
  if (!abstract) unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = SystemError("socket");
    return false;
  }
  fds_.push_back(fd);
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, kBacklog) != 0) {
    *error = SystemError("bind");
    return false;
  }
  socket_file_.Bound();
  for (int i = 1; i < count; ++i) {
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      *error = SystemError("dup");
      return false;
    }
    fds_.push_back(copy);
  }
  return true;
}

void Listeners::CloseAll() {
  for (int &fd : fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

Listeners::~Listeners() { CloseAll(); }

}  // namespace quillo
