// json_topics.h: the registry as plain retained topics, for dashboards and
// mosquitto_sub: PREFIX/NODE/NAME holds {"value", "type", "id", "seq",
// "ts"} retained; PREFIX/NODE/$online is retained true, and false by the
// connection's will; with --write, a message on PREFIX/NODE/NAME/set sets
// the variable to its payload's text.
//
// A birth republishes every variable, and clears (an empty retained
// message) the topics of names that no longer exist, so the retained state
// ends equal to the registry.
#ifndef VARBRIDGE_JSON_TOPICS_H_
#define VARBRIDGE_JSON_TOPICS_H_

#include "topic_format.h"

namespace varbridge {

// The payload of one variable's topic.
std::string JsonState(const BridgedVariable &variable);

class JsonTopics : public TopicFormat {
 public:
  JsonTopics(const std::string &prefix, const std::string &node, bool write);

  Will NextWill(bool previous_accepted) override;
  void Connected(MqttSession &session) override;
  bool BirthAllowed() const override { return true; }
  bool BirthsOnNewShape() const override { return false; }
  bool PublishBirth(MqttSession &session, const RegistryCopy &registry,
                    const std::vector<std::string> &vanished) override;
  MqttSession::Sent PublishChanges(MqttSession &session,
                                   const std::vector<BridgedVariable> &changes,
                                   const std::vector<std::string> &vanished) override;
  void PublishDeath(MqttSession &session) override;
  bool DeathDisconnects() const override { return false; }
  Request Interpret(const Incoming &message) override;
  const char *WriteSource() const override { return "set"; }

 private:
  std::string Topic(const std::string &name) const { return base_ + name; }

  const std::string base_;  // PREFIX/NODE/
  const std::string online_topic_;
  const bool write_;
};

}  // namespace varbridge

#endif  // VARBRIDGE_JSON_TOPICS_H_
