// publisher.h: the publish socket and the one thread that owns it.
//
// An XPUB socket, bound when the server starts, sends each message of the
// PublishQueue to every subscriber. Its thread also reads the subscribe and
// unsubscribe messages the socket hands up (it is verbose both ways, so
// every one arrives, a vanished subscriber's unsubscriptions included) and
// keeps the count of subscriptions in the queue.
//
// A slow subscriber costs the host at most the socket's send high-water
// mark (QUILLO_PUBLISH_HWM): past it, ZeroMQ drops that subscriber's
// messages, and it sees the gap; the peer guard caps the subscribers
// (QUILLO_MAX_SUBSCRIBERS), so that all of them together are bounded too. The thread ends when the
// server's context shuts down.
#ifndef QUILLO_PUBLISHER_H_
#define QUILLO_PUBLISHER_H_

#include <string>

#include <zmq.hpp>

#include "publish_queue.h"

namespace quillo {

// The endpoint to publish on when none is set: beside the request endpoint,
// with a port the system picks (tcp) or the path with ".pub" (ipc).
std::string DerivedPublishEndpoint(const std::string &request_endpoint);

// An XPUB socket in `context`, its options set, not yet bound;
// high_water_mark: the messages that may wait for one subscriber.
zmq::socket_t MakePublishSocket(zmq::context_t &context, int high_water_mark);

// The publisher thread: sends what `queue` holds and counts subscriptions
// until the context shuts down.
void RunPublisher(zmq::socket_t socket, PublishQueue &queue);

}  // namespace quillo

#endif  // QUILLO_PUBLISHER_H_
