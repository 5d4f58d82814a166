// push_stream.h: the host's pushed change feed, as a watch reads it.
//
// The host's publish socket is found through the procedure
// "quillo.publisher" and joined with the client's keys. Each message is
// decoded as docs/protocol.md describes: a kind byte ('E' event,
// 'H' heartbeat, 'D' discontinuity), the epoch and the sequence number
// (8 bytes each, little-endian), and for an event its kind, id and type and
// its name and value with their lengths. A message that cannot be decoded,
// or of a kind this library does not know, is unreadable: the watch then
// asks the host instead of guessing.
#ifndef CLIENT_PUSH_STREAM_H_
#define CLIENT_PUSH_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "call.h"

namespace var_client_internal {

struct PushedMessage {
  enum class Kind { kEvent, kHeartbeat, kDiscontinuity, kUnreadable };
  Kind kind = Kind::kUnreadable;
  uint64_t epoch = 0;
  var_event event = {};  // its seq is the message's number for every kind
};

bool DecodePushed(const unsigned char *data, size_t size, PushedMessage *out);

class PushStream {
 public:
  // Joins the stream of the host the client reaches, with these keys (both
  // null: those the environment names, as the client does). False when the
  // host offers no publish socket or it cannot be joined.
  bool Join(var_client *client, const char *key_file, const char *server_key_file);
  void Leave() { subscriber_.reset(); }
  bool joined() const { return subscriber_ != nullptr; }
  // False when nothing arrived within timeout_ms.
  bool Receive(int32_t timeout_ms, PushedMessage *message);

 private:
  struct Close {
    void operator()(quillo_subscriber *subscriber) const { quillo_subscriber_close(subscriber); }
  };
  std::unique_ptr<quillo_subscriber, Close> subscriber_;
};

}  // namespace var_client_internal

#endif  // CLIENT_PUSH_STREAM_H_
