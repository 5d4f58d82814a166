// push_feed.cpp: see push_feed.h.
#include "push_feed.h"

#include <cstring>
#include <vector>

#include "var.h"

namespace varctl {
namespace {

// The largest message: lead, three numbers, and name and value with their lengths.
constexpr size_t kMessageMax = 1 + 8 + 8 + 3 * 4 + 4 + VAR_NAME_SIZE + 4 + VAR_TEXT_SIZE;

// A cursor over one received message. Both reads compare the bytes left with the bytes wanted
// before they copy, so at_ never passes end_. A failed TakeText may already have consumed the
// length, so the reader is of no use after a failure.
class Reader {
 public:
  Reader(const void *data, size_t size) : at_(static_cast<const char *>(data)), end_(at_ + size) {}

  template <typename T>
  bool Take(T *value) {
    if (static_cast<size_t>(end_ - at_) < sizeof *value) return false;
    // Copied rather than cast, since a number behind the one-byte lead need not be aligned.
    std::memcpy(value, at_, sizeof *value);
    at_ += sizeof *value;
    return true;
  }

  bool TakeText(std::string *text) {
    uint32_t length = 0;
    // Compares lengths instead of forming at_ + length, which could point beyond the buffer.
    if (!Take(&length) || static_cast<size_t>(end_ - at_) < length) return false;
    text->assign(at_, length);
    at_ += length;
    return true;
  }

  bool Done() const { return at_ == end_; }

 private:
  const char *at_;
  const char *end_;
};

}  // namespace

bool DecodePushed(const void *data, size_t size, PushedMessage *out) {
  Reader reader(data, size);
  char kind = 0;
  // Set first, so that every early return leaves the message unreadable, even when epoch and seq
  // are already filled in.
  out->kind = PushedMessage::Kind::kUnreadable;
  if (!reader.Take(&kind) || !reader.Take(&out->epoch) || !reader.Take(&out->event.seq))
    return false;
  if (kind == 'H' || kind == 'D') {
    // A heartbeat or discontinuity is exactly 1 + 8 + 8 = 17 bytes; an 18th makes it unreadable.
    if (!reader.Done()) return false;
    out->kind = kind == 'H' ? PushedMessage::Kind::kHeartbeat : PushedMessage::Kind::kDiscontinuity;
    return true;
  }
  FeedEvent &event = out->event;
  if (kind != 'E' || !reader.Take(&event.kind) || !reader.Take(&event.id) ||
      !reader.Take(&event.type) || !reader.TakeText(&event.name) ||
      !reader.TakeText(&event.value) || !reader.Done()) {
    return false;
  }
  out->kind = PushedMessage::Kind::kEvent;
  return true;
}

bool PushFeed::Open(RemoteVars &remote) {
  // The old subscription goes first, so a failed Open leaves none and Receive then returns false
  // at once, without waiting.
  subscriber_.reset();
  std::string endpoint;
  if (!remote.PublishEndpoint(&endpoint).ok()) return false;
  const std::string &key = remote.key_file();
  const std::string &server_key = remote.server_key_file();
  quillo_subscriber *made = nullptr;
  // An empty key file name means no keys, which the call is told by null for both.
  const int rc = quillo_subscriber_open(endpoint.c_str(), key.empty() ? nullptr : key.c_str(),
                                        key.empty() ? nullptr : server_key.c_str(), &made);
  if (rc != QUILLO_OK) return false;
  subscriber_.reset(made);
  return true;
}

bool PushFeed::Receive(int timeout_ms, PushedMessage *message) {
  if (subscriber_ == nullptr) return false;
  char buffer[kMessageMax];
  int length = 0;
  const int rc =
      quillo_subscriber_receive(subscriber_.get(), timeout_ms, buffer, sizeof buffer, &length);
  if (rc == QUILLO_ERR_TIMEOUT) return false;
  // Decoding runs only after a good receive. Any other error but a timeout still returns true, as
  // an unreadable message, so the watcher sees a gap rather than silence.
  if (rc != QUILLO_OK || !DecodePushed(buffer, static_cast<size_t>(length), message)) {
    message->kind = PushedMessage::Kind::kUnreadable;
  }
  return true;
}

}  // namespace varctl
