// refusal_log.h: the log lines for peers whose key a server refuses.
//
// A refused peer keeps reconnecting, and the log must not grow with it: a
// refusal is logged with the peer's address the first time that address is
// refused, and past kLoggedAddressesMax addresses refusals are only counted
// (the log says so once). No key is ever logged. Shared by the serving
// loops and the publish socket's authenticator, on their own threads.
#ifndef QUILLO_REFUSAL_LOG_H_
#define QUILLO_REFUSAL_LOG_H_

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "access_counters.h"

namespace quillo {

class RefusalLog {
 public:
  static constexpr size_t kLoggedAddressesMax = 1024;

  explicit RefusalLog(AccessCounters &counters) : counters_(counters) {}

  // Counts the refusal of a peer at `address`, and logs it the first time.
  void Refuse(std::string_view address);

 private:
  AccessCounters &counters_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> logged_;  // guarded by mutex_
  bool told_full_ = false;                     // guarded by mutex_
};

// The address of the peer on a connected socket, as the log gives it:
// numeric, IPv4 peers of an IPv6 socket as mapped addresses; empty for a
// local (unix) socket.
std::string PeerAddress(int fd);

}  // namespace quillo

#endif  // QUILLO_REFUSAL_LOG_H_
