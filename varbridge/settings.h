// settings.h: varbridge's settings, from its command line and from a
// configuration file (--config FILE: one "option = value" a line, the
// options' long names without "--"; the command line wins).
#ifndef VARBRIDGE_SETTINGS_H_
#define VARBRIDGE_SETTINGS_H_

#include <cstddef>
#include <string>

#include "mqtt_session.h"

namespace varbridge {

struct BridgeSettings {
  // The host.
  std::string endpoint;  // empty: QUILLO_ENDPOINT, else the client's default
  int timeout_ms = 2000;
  std::string key_file;
  std::string server_key_file;
  // The broker.
  std::string broker_url;
  std::string format = "sparkplug";
  std::string node;
  std::string group;
  std::string prefix = "var";
  std::string primary_host;
  bool write = false;
  std::string password_file;
  SessionSettings session;
  // Bounds.
  size_t max_command_bytes = 65536;
  size_t max_command_metrics = 1000;
};

// The metrics of one NDATA: the changes the watch delivers together, up to this.
inline constexpr size_t kMetricsPerData = 1000;

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Reads the settings; -1 when the bridge may start, else the status to exit
// with (help and version print and answer kExitOk).
int ReadSettings(int argc, char **argv, BridgeSettings *settings);

// Reads the user name (first line) and password (second line) of an
// owner-only file; false with *error (which never holds the password).
bool ReadPasswordFile(const std::string &path, std::string *username, std::string *password,
                      std::string *error);

}  // namespace varbridge

#endif  // VARBRIDGE_SETTINGS_H_
