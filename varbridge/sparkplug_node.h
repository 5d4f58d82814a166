// sparkplug_node.h: the registry as a Sparkplug B 3.0 edge node with no
// devices, spBv1.0/GROUP/{NBIRTH,NDATA,NDEATH,NCMD}/NODE.
//
// Each connection gets the next bdSeq (0 to 255, wrapping): its will is an
// NDEATH carrying it, and the NBIRTH on that connection carries the same.
// The NBIRTH's seq is 0, each NDATA after it the next (255 wraps to 0).
// With a primary host application, births wait for its STATE online, and
// its STATE offline after a birth ends the connection with an NDEATH.
#ifndef VARBRIDGE_SPARKPLUG_NODE_H_
#define VARBRIDGE_SPARKPLUG_NODE_H_

#include "topic_format.h"

namespace varbridge {

class SparkplugNode : public TopicFormat {
 public:
  // max_metrics bounds the metrics of one NCMD.
  SparkplugNode(const std::string &group, const std::string &node, const std::string &primary_host,
                size_t max_metrics);

  Will NextWill(bool previous_accepted) override;
  void Connected(MqttSession &session) override;
  bool BirthAllowed() const override { return primary_host_.empty() || primary_online_; }
  bool BirthsOnNewShape() const override { return true; }
  bool PublishBirth(MqttSession &session, const RegistryCopy &registry,
                    const std::vector<std::string> &vanished) override;
  MqttSession::Sent PublishChanges(MqttSession &session,
                                   const std::vector<BridgedVariable> &changes,
                                   const std::vector<std::string> &vanished) override;
  void PublishDeath(MqttSession &session) override;
  bool DeathDisconnects() const override { return true; }
  Request Interpret(const Incoming &message) override;
  const char *WriteSource() const override { return "NCMD"; }

 private:
  Request PrimaryHostState(const std::string &payload);

  const std::string birth_topic_;
  const std::string data_topic_;
  const std::string death_topic_;
  const std::string command_topic_;
  const std::string primary_host_;
  const std::string state_topic_;
  const size_t max_metrics_;
  bool first_will_ = true;
  int next_bd_seq_ = 0;
  int bd_seq_ = 0;  // of the present connection
  int seq_ = 0;     // of the last NBIRTH or NDATA
  bool born_ = false;
  bool primary_online_ = false;
  uint64_t primary_timestamp_ = 0;  // of the STATE that set primary_online_
};

}  // namespace varbridge

#endif  // VARBRIDGE_SPARKPLUG_NODE_H_
