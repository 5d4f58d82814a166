// subscriber.cpp: the client's side of the publish socket.
//
// A subscriber is one SUB socket, subscribed to everything, in a context of
// its own, with the same keys a client would use (the files given, or those
// the environment names). ZeroMQ reconnects it by itself; what it misses
// meanwhile shows in the publisher's own numbering.
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <zmq.hpp>

#include "client_keys.h"
#include "quillo_client.h"
#include "wire.h"

// One I/O thread is plenty for one socket.
constexpr int kSubscriberIoThreads = 1;

struct quillo_subscriber {
  zmq::context_t context{kSubscriberIoThreads};
  std::optional<zmq::socket_t> socket;
};

namespace {

int OpenSubscriber(const char *endpoint, const std::optional<quillo::ClientKeys> &keys,
                   quillo_subscriber **subscriber) {
  auto made = std::unique_ptr<quillo_subscriber>(new (std::nothrow) quillo_subscriber);
  if (made == nullptr) return QUILLO_ERR_NO_MEMORY;
  zmq::socket_t &socket = made->socket.emplace(made->context, zmq::socket_type::sub);
  socket.set(zmq::sockopt::linger, 0);
  socket.set(zmq::sockopt::ipv6, 1);
  if (keys) quillo::ApplyClientKeys(*keys, socket);
  socket.set(zmq::sockopt::subscribe, "");
  try {
    socket.connect(endpoint);
  } catch (const zmq::error_t &) {
    return QUILLO_ERR_ENDPOINT;
  }
  *subscriber = made.release();
  return QUILLO_OK;
}

}  // namespace

extern "C" {

int quillo_subscriber_open(const char *endpoint, const char *key_file, const char *server_key_file,
                           quillo_subscriber **subscriber) noexcept {
  if (subscriber == nullptr) return QUILLO_ERR_ARGUMENT;
  *subscriber = nullptr;
  if (endpoint == nullptr || !quillo::wire::IsServableEndpoint(endpoint))
    return QUILLO_ERR_ENDPOINT;
  if ((key_file == nullptr) != (server_key_file == nullptr)) return QUILLO_ERR_ARGUMENT;
  try {
    std::optional<quillo::ClientKeys> keys;
    std::string error;
    if (key_file != nullptr) {
      if (!quillo::ReadClientKeys(key_file, server_key_file, &keys.emplace(), &error))
        return QUILLO_ERR_KEY;
    } else if (!quillo::ReadClientKeysFromEnvironment(&keys, &error)) {
      return QUILLO_ERR_KEY;
    }
    return OpenSubscriber(endpoint, keys, subscriber);
  } catch (const std::bad_alloc &) {
    return QUILLO_ERR_NO_MEMORY;
  } catch (const zmq::error_t &) {
    return QUILLO_ERR_TRANSPORT;
  }
}

int quillo_subscriber_receive(quillo_subscriber *subscriber, int timeout_ms, void *buffer,
                              int capacity, int *length) noexcept {
  if (subscriber == nullptr || length == nullptr || capacity < 0 ||
      (buffer == nullptr && capacity > 0)) {
    return QUILLO_ERR_ARGUMENT;
  }
  *length = 0;
  try {
    zmq::socket_t &socket = *subscriber->socket;
    socket.set(zmq::sockopt::rcvtimeo, timeout_ms);
    zmq::message_t message;
    if (!socket.recv(message)) return QUILLO_ERR_TIMEOUT;
    if (message.size() > static_cast<size_t>(capacity)) return QUILLO_ERR_TOO_LONG;
    std::memcpy(buffer, message.data(), message.size());
    *length = static_cast<int>(message.size());
    return QUILLO_OK;
  } catch (const zmq::error_t &) {
    return QUILLO_ERR_TRANSPORT;
  }
}

void quillo_subscriber_close(quillo_subscriber *subscriber) noexcept { delete subscriber; }

}  // extern "C"
