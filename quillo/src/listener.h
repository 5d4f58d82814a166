// listener.h: the listening sockets the serving threads share an endpoint by.
//
// ZeroMQ binds one listening socket per bind and cannot bind an endpoint
// twice; but it accepts a listening socket made beforehand (ZMQ_USE_FD).
// So the server makes them itself: for tcp one socket per serving thread on
// the same address with SO_REUSEPORT, so that the kernel spreads new
// connections over the threads; for ipc one socket, shared by all of them,
// whose file is removed again when the server stops.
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
  // Closes the descriptors not yet handed over and removes an ipc file made here.
  ~Listeners();

  // The endpoint ZeroMQ resolved, to bind each handed-over descriptor to.
  const std::string &resolved() const { return resolved_; }
  // Descriptor i, to give to ZeroMQ; once bound, it is handed over and
  // ZeroMQ closes it from then on.
  int Descriptor(size_t i) const { return fds_.at(i); }
  void HandedOver(size_t i) { fds_.at(i) = -1; }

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
