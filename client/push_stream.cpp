// push_stream.cpp: see push_stream.h.
#include "push_stream.h"

#include <cstring>
#include <string>

#include "protocol/wide_int.h"

namespace var_client_internal {
namespace {

// Room for any message, also of kinds a later host may push.
constexpr int kMessageRoom = QUILLO_ITEM_MAX;

// A cursor over bytes it does not own: at_ only moves forward, and each read checks the room left
// before touching the bytes, so a short message fails a read instead of running past end_.
class Reader {
 public:
  Reader(const unsigned char *data, size_t size) : at_(data), end_(data + size) {}

  bool Byte(unsigned char *value) {
    if (at_ == end_) return false;
    *value = *at_++;
    return true;
  }

  bool Wide(uint64_t *value) {
    if (Left() < var_protocol::kWideSize) return false;
    *value = var_protocol::DecodeWide(at_);
    at_ += var_protocol::kWideSize;
    return true;
  }

  bool Int(int32_t *value) {
    unsigned char bytes[4];
    if (Left() < sizeof bytes) return false;
    std::memcpy(bytes, at_, sizeof bytes);
    at_ += sizeof bytes;
    *value = quillo::DecodeInt(bytes);
    return true;
  }

  // A text with its length into a field of size bytes (terminator included).
  bool Text(char *field, size_t size) {
    int32_t length = 0;
    // The sign is tested before the cast, which would turn -1 into a huge size. The length must
    // stay below size to leave room for the terminator: a 32-byte field takes at most 31 bytes.
    if (!Int(&length) || length < 0 || static_cast<size_t>(length) >= size ||
        Left() < static_cast<size_t>(length))
      return false;
    std::memcpy(field, at_, static_cast<size_t>(length));
    field[length] = '\0';
    at_ += length;
    return true;
  }

  bool Done() const { return at_ == end_; }

 private:
  size_t Left() const { return static_cast<size_t>(end_ - at_); }

  const unsigned char *at_;
  const unsigned char *end_;
};

}  // namespace

// On false, out may hold an epoch, a number or part of an event, but its kind stays kUnreadable,
// since the kind is set last.
bool DecodePushed(const unsigned char *data, size_t size, PushedMessage *out) {
  Reader reader(data, size);
  unsigned char kind = 0;
  out->kind = PushedMessage::Kind::kUnreadable;
  out->event = var_event{};
  if (!reader.Byte(&kind) || !reader.Wide(&out->epoch) || !reader.Wide(&out->event.seq))
    return false;
  if (kind == 'H' || kind == 'D') {
    // Bytes left over make the message unreadable, so a heartbeat is exactly its 17-byte head: 1 +
    // 8 + 8.
    if (!reader.Done()) return false;
    out->kind = kind == 'H' ? PushedMessage::Kind::kHeartbeat : PushedMessage::Kind::kDiscontinuity;
    return true;
  }
  var_event &event = out->event;
  if (kind != 'E' || !reader.Int(&event.kind) || !reader.Int(&event.id) ||
      !reader.Int(&event.type) || !reader.Text(event.name, sizeof event.name) ||
      !reader.Text(event.value, sizeof event.value) || !reader.Done()) {
    return false;
  }
  out->kind = PushedMessage::Kind::kEvent;
  return true;
}

bool PushStream::Join(var_client *client, const char *key_file, const char *server_key_file) {
  // Dropped first, so that a failed Join leaves the stream not joined rather than on the previous
  // host.
  subscriber_.reset();
  quillo::Reply reply;
  if (Call(client, quillo::Request("quillo.publisher"), &reply) != VAR_OK) return false;
  std::string endpoint;
  if (reply.NextString(&endpoint) != QUILLO_OK || endpoint.empty()) return false;
  quillo_subscriber *made = nullptr;
  if (quillo_subscriber_open(endpoint.c_str(), key_file, server_key_file, &made) != QUILLO_OK)
    return false;
  subscriber_.reset(made);
  return true;
}

bool PushStream::Receive(int32_t timeout_ms, PushedMessage *message) {
  if (subscriber_ == nullptr) return false;
  unsigned char buffer[kMessageRoom];
  int length = 0;
  const int rc =
      quillo_subscriber_receive(subscriber_.get(), timeout_ms, buffer, sizeof buffer, &length);
  // False covers only a timeout and a stream that is not joined, which returns without waiting.
  // Other failures answer true with kUnreadable, so that the caller acts on them instead of
  // waiting on.
  if (rc == QUILLO_ERR_TIMEOUT) return false;
  if (rc != QUILLO_OK || !DecodePushed(buffer, static_cast<size_t>(length), message))
    message->kind = PushedMessage::Kind::kUnreadable;
  return true;
}

}  // namespace var_client_internal
