// topic_format.h: what a way of laying the registry out on a broker says:
// the will of each connection, what to subscribe to, how a birth (the whole
// registry) and a batch of changes are published, and what an incoming
// message asks for. Sparkplug B (sparkplug_node.h) and plain retained JSON
// topics (json_topics.h) are the two; the bridge (bridge.h) drives either.
#ifndef VARBRIDGE_TOPIC_FORMAT_H_
#define VARBRIDGE_TOPIC_FORMAT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "mqtt_session.h"
#include "registry_copy.h"
#include "sparkplug_payload.h"

namespace varbridge {

// What an incoming message asks of the bridge.
struct Request {
  bool rebirth = false;
  bool die = false;       // publish the death and reconnect (the primary host went offline)
  bool refused = false;   // the message was malformed or too large; why says so
  bool is_write = false;  // writes came (maybe none of them usable)
  std::vector<CommandWrite> writes;
  std::string why;
};

class TopicFormat {
 public:
  virtual ~TopicFormat() = default;

  // The will for the next connection attempt; previous_accepted says whether
  // the broker accepted the connection made with the previous one.
  virtual Will NextWill(bool previous_accepted) = 0;
  // Subscribes on a new connection.
  virtual void Connected(MqttSession &session) = 0;
  // False while the birth must wait (for the primary host application).
  virtual bool BirthAllowed() const = 0;
  // A birth or a change of shape (create, rename, type) needs a full birth.
  virtual bool BirthsOnNewShape() const = 0;

  // False when it must be tried again later (the queue was full or the
  // connection ended).
  virtual bool PublishBirth(MqttSession &session, const RegistryCopy &registry,
                            const std::vector<std::string> &vanished) = 0;
  virtual MqttSession::Sent PublishChanges(MqttSession &session,
                                           const std::vector<BridgedVariable> &changes,
                                           const std::vector<std::string> &vanished) = 0;
  // The host went away, or the bridge stops: says so on the broker.
  virtual void PublishDeath(MqttSession &session) = 0;
  // Whether a death ends the connection (Sparkplug ties a death to the
  // connection's bdSeq).
  virtual bool DeathDisconnects() const = 0;

  virtual Request Interpret(const Incoming &message) = 0;
  // How the log names the writes of this format.
  virtual const char *WriteSource() const = 0;
};

}  // namespace varbridge

#endif  // VARBRIDGE_TOPIC_FORMAT_H_
