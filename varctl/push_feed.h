// push_feed.h: the host's pushed change feed, as varctl watch reads it.
//
// The host's publish socket is found through quillo.publisher and joined
// with the same keys as the requests. Each message is decoded as
// docs/protocol.md describes; a message that cannot be decoded counts as a
// gap, so the watcher asks the host instead of guessing.
#ifndef VARCTL_PUSH_FEED_H_
#define VARCTL_PUSH_FEED_H_

#include <cstdint>
#include <memory>
#include <string>

#include "feed_client.h"
#include "quillo_client.h"
#include "remote_vars.h"

namespace varctl {

struct PushedMessage {
  enum class Kind { kEvent, kHeartbeat, kDiscontinuity, kUnreadable };
  Kind kind = Kind::kUnreadable;
  uint64_t epoch = 0;
  FeedEvent event;  // its seq is the message's number for every kind
};

bool DecodePushed(const void *data, size_t size, PushedMessage *out);

class PushFeed {
 public:
  // False when the host offers no publish socket or it cannot be joined;
  // the watcher then asks for changes instead.
  bool Open(RemoteVars &remote);
  // False when nothing arrived within timeout_ms.
  bool Receive(int timeout_ms, PushedMessage *message);

 private:
  struct Close {
    void operator()(quillo_subscriber *subscriber) const { quillo_subscriber_close(subscriber); }
  };
  std::unique_ptr<quillo_subscriber, Close> subscriber_;
};

}  // namespace varctl

#endif  // VARCTL_PUSH_FEED_H_
