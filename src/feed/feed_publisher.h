// feed_publisher.h: the change feed, pushed to the remote-call library's
// subscribers as it happens.
//
// One thread follows the feed while the publish socket has subscribers
// (quillo_subscribers), and only then, so that nobody subscribed costs the
// write path nothing. It publishes each event as one message, a heartbeat
// about once a second with the stream's position, and a discontinuity
// whenever the stream cannot vouch for what came before: when it starts
// following after a quiet spell, and when it fell behind the journal.
// docs/protocol.md describes the messages and how a subscriber proves that
// it missed nothing.
//
// Started by var_init after the file is read, when the remote-call library
// offers publishing; stopped by var_deinit while the registry still stands.
#ifndef VAR_FEED_FEED_PUBLISHER_H_
#define VAR_FEED_FEED_PUBLISHER_H_

#include <cstdint>
#include <string>

#include "var.h"

// The kinds of messages, as their first byte.
enum class PushKind : unsigned char { kEvent = 'E', kHeartbeat = 'H', kDiscontinuity = 'D' };

// One message: kind (1), epoch (8), sequence number (8), and for an event
// kind (4), id (4), type (4), name length (4), name, value length (4), value.
std::string EncodePushed(PushKind kind, uint64_t epoch, uint64_t seq, const var_event *event);

void StartFeedPublisher();
void StopFeedPublisher();

#endif  // VAR_FEED_FEED_PUBLISHER_H_
