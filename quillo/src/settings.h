// settings.h: what the environment tells the server when it starts.
//
//   QUILLO_ENDPOINT  the address to listen on (default tcp://127.0.0.1:7411)
//   QUILLO_WORKERS   how many handlers may run at once (default: the cores)
#ifndef QUILLO_SETTINGS_H_
#define QUILLO_SETTINGS_H_

#include <string>

#include "server_security.h"

namespace quillo {

struct ServerSettings {
  std::string endpoint;
  int workers;
  SecuritySettings security;  // see server_security.h
};

// A worker count that is not a whole number from 1 to kMaxWorkers is
// reported on stderr and replaced by the default.
ServerSettings ReadServerSettings();

constexpr int kMaxWorkers = 256;

}  // namespace quillo

#endif  // QUILLO_SETTINGS_H_
