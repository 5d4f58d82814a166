// json_topics.cpp: one retained JSON topic per variable.
#include "json_topics.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace varbridge {

namespace {

constexpr int kStateQos = 0;  // a lost one is followed by a full republish
constexpr int kOnlineQos = 1;
constexpr int kSetQos = 1;
const std::string kSetSuffix = "/set";

const char *TypeName(int32_t type) {
  switch (type) {
    case VAR_TYPE_INT: return "int";
    case VAR_TYPE_DOUBLE: return "real";
    default: return "text";
  }
}

// A number stays a JSON number; a text that is no finite number stays text.
nlohmann::ordered_json JsonValue(const BridgedVariable &variable) {
  const char *begin = variable.value.data();
  const char *end = begin + variable.value.size();
  if (variable.type == VAR_TYPE_INT) {
    int64_t number = 0;
    // The whole text must be used up to count as a number: "42" becomes 42, while "12abc" stops at
    // the a and stays text.
    if (std::from_chars(begin, end, number).ptr == end) return number;
  } else if (variable.type == VAR_TYPE_DOUBLE) {
    double number = 0;
    // from_chars also accepts "inf" and "nan", which JSON numbers cannot express, so these are
    // kept as text.
    if (std::from_chars(begin, end, number).ptr == end && std::isfinite(number)) return number;
  }
  return variable.value;
}

// Publishes into the queue, giving the broker time to take what is queued
// when it is full; false when the connection ended.
bool PublishWhole(MqttSession &session, const std::string &topic, const std::string &payload,
                  int qos) {
  // Blocks for as long as the queue is full and the connection holds. Service is what lets the
  // queue drain, so without it the loop would never get past kFull.
  for (;;) {
    switch (session.Publish(topic, payload, qos, true)) {
      case MqttSession::Sent::kQueued: return true;
      case MqttSession::Sent::kNotConnected: return false;
      case MqttSession::Sent::kFull: session.Service(10); break;
    }
  }
}

}  // namespace

// An integer 42 gives {"value":42,"type":"int","id":7,"seq":9,"ts":1000}. The ordered type keeps
// the keys as written here, where the plain json type would sort them.
std::string JsonState(const BridgedVariable &variable) {
  // In the order a reader expects: the value first.
  const nlohmann::ordered_json state = {{"value", JsonValue(variable)},
                                        {"type", TypeName(variable.type)},
                                        {"id", variable.id},
                                        {"seq", variable.seq},
                                        {"ts", variable.changed_ms}};
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
  // handler would throw on such a value.
  return state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// online_topic_ is built from base_, so base_ must stay declared first in the class. Prefix
// "plant" and node "line1" give "plant/line1/" and "plant/line1/$online".
JsonTopics::JsonTopics(const std::string &prefix, const std::string &node, bool write)
    : base_(prefix + "/" + node + "/"), online_topic_(base_ + "$online"), write_(write) {}

// The will is the same for every connection, so whether the last one was accepted does not matter
// here.
Will JsonTopics::NextWill(bool) { return {online_topic_, "false", kOnlineQos, true}; }

void JsonTopics::Connected(MqttSession &session) {
  // The + matches exactly one topic level, the variable's name.
  if (write_) session.Subscribe(base_ + "+" + kSetSuffix, kSetQos);
}

// "true" is queued last, behind the cleared topics and all the values. A false return means the
// connection ended part way, and the caller repeats the whole birth.
bool JsonTopics::PublishBirth(MqttSession &session, const RegistryCopy &registry,
                              const std::vector<std::string> &vanished) {
  for (const std::string &name : vanished) {
    if (!PublishWhole(session, Topic(name), "", kStateQos)) return false;
  }
  for (const auto &[id, variable] : registry.variables()) {
    if (!PublishWhole(session, Topic(variable.name), JsonState(variable), kStateQos)) return false;
  }
  return PublishWhole(session, online_topic_, "true", kOnlineQos);
}

// Never waits, unlike the birth: it stops at the first message not queued and hands the reason
// back, leaving the rest unsent. On kFull the bridge then makes a birth due.
MqttSession::Sent JsonTopics::PublishChanges(MqttSession &session,
                                             const std::vector<BridgedVariable> &changes,
                                             const std::vector<std::string> &vanished) {
  for (const std::string &name : vanished) {
    const MqttSession::Sent sent = session.Publish(Topic(name), "", kStateQos, true);
    if (sent != MqttSession::Sent::kQueued) return sent;
  }
  for (const BridgedVariable &change : changes) {
    const MqttSession::Sent sent =
        session.Publish(Topic(change.name), JsonState(change), kStateQos, true);
    if (sent != MqttSession::Sent::kQueued) return sent;
  }
  return MqttSession::Sent::kQueued;
}

// A broker discards the will on an orderly disconnect, so the same retained "false" has to be
// published explicitly.
void JsonTopics::PublishDeath(MqttSession &session) {
  session.Publish(online_topic_, "false", kOnlineQos, true);
}

Request JsonTopics::Interpret(const Incoming &message) {
  Request request;
  const std::string &topic = message.topic;
  // The size test also rules out an empty name, and keeps the prefix and suffix from overlapping.
  // With base "p/n/", the 13 characters of "p/n/speed/set" leave 13 - 4 - 4 = 5 for the name,
  // "speed".
  if (!write_ || topic.size() <= base_.size() + kSetSuffix.size() || topic.rfind(base_, 0) != 0 ||
      topic.compare(topic.size() - kSetSuffix.size(), kSetSuffix.size(), kSetSuffix) != 0) {
    return request;
  }
  CommandWrite write;
  write.name = topic.substr(base_.size(), topic.size() - base_.size() - kSetSuffix.size());
  // The payload is taken as it came; an empty one is still a write, of an empty text.
  write.text = message.payload;
  request.is_write = true;
  request.writes.push_back(std::move(write));
  return request;
}

}  // namespace varbridge
