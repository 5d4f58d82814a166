// refusal_log.cpp: see refusal_log.h.
#include "refusal_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>

namespace quillo {

void RefusalLog::Refuse(std::string_view address) {
  // Counted ahead of the lock and the early returns, so that refusals that log nothing still
  // count.
  AccessCounters::Count(counters_.refused_handshakes);
  std::lock_guard hold(mutex_);
  // Checked before the address is added, so the set stops at 1024 entries; from then on no address
  // is looked up, known or new.
  if (logged_.size() >= kLoggedAddressesMax) {
    if (!told_full_) {
      std::fprintf(stderr,
                   "quillo: refused peers from more than %zu addresses; further refusals are "
                   "only counted\n",
                   kLoggedAddressesMax);
      told_full_ = true;
    }
    return;
  }
  if (!logged_.emplace(address).second) return;
  std::fprintf(stderr, "quillo: refused a peer at %.*s: its key is not on the client key list\n",
               static_cast<int>(address.size()), address.data());
}

std::string PeerAddress(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A failed call gives the same empty answer as a local socket, whose family matches neither
  // branch below.
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&address)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace quillo
