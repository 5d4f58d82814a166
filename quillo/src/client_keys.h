// client_keys.h: the keys a peer authenticates with, and the server's
// public key it expects.
//
//   QUILLO_CLIENT_KEY_FILE  the peer's secret key (owner-only file)
//   QUILLO_SERVER_KEY_FILE  the server's public key
//
// Both or neither: a peer with keys speaks CURVE to the server and accepts
// only the server that holds the matching secret key; a peer without them
// speaks in the clear, as to a server without keys.
#ifndef QUILLO_CLIENT_KEYS_H_
#define QUILLO_CLIENT_KEYS_H_

#include <optional>
#include <string>

#include <zmq.hpp>

#include "curve_key.h"

namespace quillo {

struct ClientKeys {
  CurveKey secret;
  CurveKey public_key;  // of `secret`
  CurveKey server;
};

// Reads the peer's secret-key file and the server's public-key file. A null
// or empty server key file means the server's key pair is the peer's own:
// a host that checks itself. False with the reason in *error.
bool ReadClientKeys(const char *key_file, const char *server_key_file, ClientKeys *keys,
                    std::string *error);

// The keys the environment names: nothing when neither variable is set;
// false with the reason in *error when they cannot be read or only one is set.
bool ReadClientKeysFromEnvironment(std::optional<ClientKeys> *keys, std::string *error);

// Makes a socket that is not yet connected a CURVE client with the keys.
void ApplyClientKeys(const ClientKeys &keys, zmq::socket_t &socket);

}  // namespace quillo

#endif  // QUILLO_CLIENT_KEYS_H_
