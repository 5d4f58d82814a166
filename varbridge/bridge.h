// bridge.h: the bridge's loop, which follows one host with the client
// library's watch and keeps a broker equal to it, in one thread.
//
// Each round it serves the broker (connecting when due, with a fresh will),
// takes the commands that arrived, publishes a birth when one is due, reads
// the changes the watch has (at most one NDATA's worth, in one call that
// waits only when nothing is pending for the broker) and publishes them.
// A birth is due on each new connection, after each walk of the watch (its
// first, and every resynchronisation), when the host comes back, when a
// Sparkplug host application asks for one, when a variable changes shape
// (Sparkplug), and when the queue to the broker overflowed: every birth is
// made from the bridge's copy of the registry, so it carries the latest
// state of everything.
#ifndef VARBRIDGE_BRIDGE_H_
#define VARBRIDGE_BRIDGE_H_

#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "mqtt_session.h"
#include "registry_copy.h"
#include "settings.h"
#include "topic_format.h"
#include "var_client.h"

namespace varbridge {

// Lets a repeated message through at most once a second.
class LogThrottle {
 public:
  bool Allow();

 private:
  std::chrono::steady_clock::time_point last_{};
};

class Bridge {
 public:
  Bridge(const BridgeSettings &settings, TopicFormat &format, MqttSession &session);
  Bridge(const Bridge &) = delete;
  Bridge &operator=(const Bridge &) = delete;
  ~Bridge();

  // Opens the watch and the connection that writes; false with *error.
  bool Open(std::string *error);
  // Runs until stop is set; publishes the death before it answers.
  void Run(const volatile std::sig_atomic_t &stop);

 private:
  void ServeBroker();
  void TakeMessages();
  void Take(const Request &request, const std::string &topic);
  void Write(const CommandWrite &write);
  void ReadHost();
  void Apply(const var_watch_event &event);
  void ApplyChange(const var_event &event);
  void StartWalk();
  void FinishWalk();
  void Describe(BridgedVariable *variable);
  void DescribeAll();
  void Flush();
  void Birth();
  void HostBack();
  void HostAway(int32_t rc);
  void Die();

  const BridgeSettings &settings_;
  TopicFormat &format_;
  MqttSession &session_;
  var_watch *watch_ = nullptr;
  var_client *writer_ = nullptr;  // sets variables and reads descriptions

  RegistryCopy registry_;
  RegistryCopy previous_;  // the copy before a walk, until the walk ends
  bool walked_ = false;    // registry_ holds a whole walk
  bool host_up_ = false;
  int32_t unreached_code_ = 0;  // why the host was not reached, as last said
  bool birth_due_ = false;
  bool born_ = false;  // a birth went out on the present connection
  uint64_t seen_connections_ = 0;
  uint64_t will_connections_ = 0;  // connections when the last will was made
  std::vector<var_watch_event> events_ = std::vector<var_watch_event>(kMetricsPerData);
  uint64_t now_ms_ = 0;                   // when the round's events were read
  std::vector<BridgedVariable> changes_;  // read, not yet published
  std::set<std::string> vanished_;        // names whose retained topics must be cleared
  std::set<int32_t> republish_;           // ids whose refused writes need their value again

  uint64_t refused_messages_ = 0;
  uint64_t broker_refused_seen_ = 0;
  uint64_t ignored_writes_ = 0;
  LogThrottle refusal_log_;
  LogThrottle connect_log_;
};

}  // namespace varbridge

#endif  // VARBRIDGE_BRIDGE_H_
