// main.cpp: varbridge, one host's registry on an MQTT broker (docs/fleet.md).
//
//   varbridge --endpoint ENDPOINT --broker mqtt://HOST:PORT --node NODE
//             [--group GROUP] [--write] [--format sparkplug|json] [--prefix PREFIX]
//
// SIGTERM or SIGINT stops it after it has published its death.
#include <mosquitto.h>
#include <signal.h>

#include <csignal>
#include <iostream>
#include <memory>

#include "bridge.h"
#include "json_topics.h"
#include "sparkplug_node.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

void HandleStopSignals() {
  struct sigaction action = {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a broker that goes away is an error code, not an end
}

std::unique_ptr<varbridge::TopicFormat> MakeFormat(const varbridge::BridgeSettings &settings) {
  if (settings.format == "json") {
    return std::make_unique<varbridge::JsonTopics>(settings.prefix, settings.node, settings.write);
  }
  return std::make_unique<varbridge::SparkplugNode>(
      settings.group, settings.node, settings.primary_host, settings.max_command_metrics);
}

std::string Topics(const varbridge::BridgeSettings &settings) {
  if (settings.format == "json") return settings.prefix + "/" + settings.node + "/#";
  return std::string(varbridge::kSparkplugNamespace) + "/" + settings.group + "/+/" + settings.node;
}

int Bridge(const varbridge::BridgeSettings &settings) {
  varbridge::MqttSession session;
  std::string error;
  if (!session.Open(settings.session, &error)) {
    std::cerr << "varbridge: " << error << std::endl;
    return varbridge::kExitFailed;
  }
  const std::unique_ptr<varbridge::TopicFormat> format = MakeFormat(settings);
  varbridge::Bridge bridge(settings, *format, session);
  if (!bridge.Open(&error)) {
    std::cerr << "varbridge: " << error << std::endl;
    return varbridge::kExitFailed;
  }
  std::cerr << "varbridge: bridging "
            << (settings.endpoint.empty() ? "the default host" : settings.endpoint) << " to "
            << settings.broker_url << " as " << Topics(settings) << std::endl;
  bridge.Run(stop_requested);
  return varbridge::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  varbridge::BridgeSettings settings;
  const int status = varbridge::ReadSettings(argc, argv, &settings);
  if (status >= 0) return status;
  HandleStopSignals();
  mosquitto_lib_init();
  const int outcome = Bridge(settings);
  mosquitto_lib_cleanup();
  return outcome;
}
