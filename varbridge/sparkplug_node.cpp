// sparkplug_node.cpp: the Sparkplug B edge node's topics and sequence numbers.
#include "sparkplug_node.h"

#include <nlohmann/json.hpp>

#include "wall_clock.h"

namespace varbridge {

namespace {

constexpr int kSequenceModulus = 256;  // bdSeq and seq run 0 to 255
constexpr int kDeathQos = 1;
constexpr int kCommandQos = 1;
constexpr int kStateQos = 1;
// Births and changes both go out with this QoS, at most once, so one may be lost on the way; a
// receiver notices by the gap in seq.
constexpr int kDataQos = 0;

std::string NodeTopic(const std::string &group, const char *type, const std::string &node) {
  return std::string(kSparkplugNamespace) + "/" + group + "/" + type + "/" + node;
}

}  // namespace

// The topics are fixed for the life of the node. With no primary host the STATE topic ends in a
// bare slash and stays unused, because Connected and Interpret test primary_host_ first.
SparkplugNode::SparkplugNode(const std::string &group, const std::string &node,
                             const std::string &primary_host, size_t max_metrics)
    : birth_topic_(NodeTopic(group, "NBIRTH", node)),
      data_topic_(NodeTopic(group, "NDATA", node)),
      death_topic_(NodeTopic(group, "NDEATH", node)),
      command_topic_(NodeTopic(group, "NCMD", node)),
      primary_host_(primary_host),
      state_topic_(std::string(kSparkplugNamespace) + "/STATE/" + primary_host),
      max_metrics_(max_metrics) {}

// A bdSeq counts connections the broker accepted: attempts that never
// reached it reuse the number.
Will SparkplugNode::NextWill(bool previous_accepted) {
  // The first call takes number 0 whatever the argument says. After it, an accepted connection
  // moves on to 1, while a failed attempt leaves bd_seq_ at 0 for the next will.
  if (first_will_ || previous_accepted) {
    bd_seq_ = next_bd_seq_;
    next_bd_seq_ = (next_bd_seq_ + 1) % kSequenceModulus;
    first_will_ = false;
  }
  // A new connection has no birth yet and must hear STATE again before BirthAllowed agrees.
  // primary_timestamp_ is kept, so an old STATE stays stale across connections.
  born_ = false;
  primary_online_ = false;
  return {death_topic_, DeathPayload(NowMs(), bd_seq_), kDeathQos, false};
}

void SparkplugNode::Connected(MqttSession &session) {
  session.Subscribe(command_topic_, kCommandQos);
  if (!primary_host_.empty()) session.Subscribe(state_topic_, kStateQos);
}

bool SparkplugNode::PublishBirth(MqttSession &session, const RegistryCopy &registry,
                                 const std::vector<std::string> &) {
  const std::string payload = BirthPayload(NowMs(), bd_seq_, registry);
  // State changes only once the birth is queued, so a failed attempt can simply be repeated.
  if (session.Publish(birth_topic_, payload, kDataQos, false) != MqttSession::Sent::kQueued) {
    return false;
  }
  seq_ = 0;
  born_ = true;
  return true;
}

MqttSession::Sent SparkplugNode::PublishChanges(MqttSession &session,
                                                const std::vector<BridgedVariable> &changes,
                                                const std::vector<std::string> &) {
  std::vector<const BridgedVariable *> metrics;
  metrics.reserve(changes.size());
  for (const BridgedVariable &change : changes) metrics.push_back(&change);
  // The number is only proposed here (255 gives 0) and is stored after the message is queued.
  // Storing it earlier would leave a gap in seq whenever the queue is full.
  const int seq = (seq_ + 1) % kSequenceModulus;
  const MqttSession::Sent sent =
      session.Publish(data_topic_, DataPayload(NowMs(), seq, metrics), kDataQos, false);
  if (sent == MqttSession::Sent::kQueued) seq_ = seq;
  return sent;
}

void SparkplugNode::PublishDeath(MqttSession &session) {
  session.Publish(death_topic_, DeathPayload(NowMs(), bd_seq_), kDeathQos, false);
  // With born_ cleared, a later STATE offline does not ask for a second death.
  born_ = false;
}

Request SparkplugNode::Interpret(const Incoming &message) {
  Request request;
  if (!primary_host_.empty() && message.topic == state_topic_) {
    return PrimaryHostState(message.payload);
  }
  if (message.topic != command_topic_) return request;
  NodeCommand command;
  if (!DecodeCommand(message.payload, max_metrics_, &command, &request.why)) {
    request.refused = true;
    return request;
  }
  request.rebirth = command.rebirth;
  // This must be read before the list is moved away on the next line. Writes whose value has no
  // text count too.
  request.is_write = !command.writes.empty();
  request.writes = std::move(command.writes);
  return request;
}

// STATE is {"online": true|false, "timestamp": MS}; one older than the
// last one taken is stale (a retained message overtaken by a newer one).
Request SparkplugNode::PrimaryHostState(const std::string &payload) {
  Request request;
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so is refused below.
  const nlohmann::json state = nlohmann::json::parse(payload, nullptr, false);
  if (!state.is_object() || !state.contains("online") || !state["online"].is_boolean()) {
    request.refused = true;
    request.why =
        "a STATE message of the primary host is not {\"online\": ..., \"timestamp\": ...}";
    return request;
  }
  // A missing, negative or fractional timestamp counts as 0, which passes only until a STATE with
  // a later one has been taken.
  uint64_t timestamp = 0;
  if (state.contains("timestamp") && state["timestamp"].is_number_unsigned()) {
    timestamp = state["timestamp"].get<uint64_t>();
  }
  // An equal timestamp passes, so the same retained STATE is taken again after a reconnect.
  if (timestamp < primary_timestamp_) return request;
  primary_timestamp_ = timestamp;
  primary_online_ = state["online"].get<bool>();
  // Before a birth there is nothing to end: going offline then only holds the birth back.
  request.die = !primary_online_ && born_;
  return request;
}

}  // namespace varbridge
