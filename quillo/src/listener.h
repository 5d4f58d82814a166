// listener.h: the listening sockets the serving loops share an endpoint by.
//
// For tcp one non-blocking socket per serving loop on the same address with
// SO_REUSEPORT, so that the kernel spreads new connections over the loops;
// for ipc one socket, whose descriptor each loop holds a copy of, and whose
// file is removed again when the server stops.
//
// The address is first bound once by ZeroMQ itself, so that every endpoint
// ZeroMQ takes (interface names, "*", port 0, IPv6) means what it always
// has, and ZeroMQ's own error is reported for one it refuses.
#ifndef QUILLO_LISTENER_H_
#define QUILLO_LISTENER_H_

#include <string>
#include <vector>

#include "ipc_socket_file.h"

namespace quillo {

class Listeners {
 public:
  // Makes `count` listening descriptors for the endpoint. On failure answers
  // false and puts the reason into *error; nothing is left open.
  bool Open(const std::string &endpoint, int count, std::string *error);

  Listeners() = default;
  Listeners(const Listeners &) = delete;
  Listeners &operator=(const Listeners &) = delete;
  // Closes the descriptors and removes an ipc file made here.
  ~Listeners();

  // The endpoint as ZeroMQ resolves it (see above).
  const std::string &resolved() const { return resolved_; }
  // Descriptor i, for serving loop i; it stays the Listeners' to close.
  int Descriptor(size_t i) const { return fds_.at(i); }

 private:
  bool OpenTcp(int count, std::string *error);
  bool OpenIpc(int count, std::string *error);
  void CloseAll();

  std::string resolved_;
  std::vector<int> fds_;
  IpcSocketFile socket_file_;  // released last, after every descriptor
};

}  // namespace quillo

#endif  // QUILLO_LISTENER_H_
