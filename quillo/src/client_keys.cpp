// client_keys.cpp: see client_keys.h.
#include "client_keys.h"

#include <cstdlib>

#include "key_file.h"

namespace quillo {
namespace {

// Loads a client's CURVE keys from files named by arguments or by two environment variables, and
// sets them on a socket. Keys are gathered in a local value and copied out only when complete, so
// a failed read leaves the caller's keys as they were.
constexpr const char *kClientKeyVariable = "QUILLO_CLIENT_KEY_FILE";
constexpr const char *kServerKeyVariable = "QUILLO_SERVER_KEY_FILE";

// A variable set to an empty text counts as unset.
const char *Variable(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// The buffer borrows the key's bytes, so the key must outlive its use.
zmq::const_buffer Bytes(const CurveKey &key) {
  return zmq::const_buffer(key.data(), CurveKey::kBytes);
}

}  // namespace

bool ReadClientKeys(const char *key_file, const char *server_key_file, ClientKeys *keys,
                    std::string *error) {
  if (key_file == nullptr || key_file[0] == '\0') {
    *error = "no secret-key file is named";
    return false;
  }
  ClientKeys read;
  if (!ReadSecretKeyFile(key_file, &read.secret, error)) return false;
  // The public key is computed from the secret one, so the two always match and no third file is
  // needed.
  if (!read.public_key.PublicOf(read.secret)) {
    *error = std::string("cannot derive the public key of ") + key_file;
    return false;
  }
  if (server_key_file == nullptr || server_key_file[0] == '\0') {
    read.server = read.public_key;
  } else if (!ReadPublicKeyFile(server_key_file, &read.server, error)) {
    return false;
  }
  *keys = read;
  return true;
}

bool ReadClientKeysFromEnvironment(std::optional<ClientKeys> *keys, std::string *error) {
  const char *key_file = Variable(kClientKeyVariable);
  const char *server_key_file = Variable(kServerKeyVariable);
  if (key_file == nullptr && server_key_file == nullptr) {
    keys->reset();
    return true;
  }
  // Without this check, a client key alone would reach ReadClientKeys with a null server file and
  // be taken as the server's key too.
  if (key_file == nullptr || server_key_file == nullptr) {
    *error = std::string(kClientKeyVariable) + " and " + kServerKeyVariable +
             " go together: set both or neither";
    return false;
  }
  ClientKeys read;
  if (!ReadClientKeys(key_file, server_key_file, &read, error)) return false;
  *keys = read;
  return true;
}

void ApplyClientKeys(const ClientKeys &keys, zmq::socket_t &socket) {
  // Setting the server's key is what makes the socket a CURVE client. ZeroMQ applies these options
  // only to later connects.
  socket.set(zmq::sockopt::curve_serverkey, Bytes(keys.server));
  socket.set(zmq::sockopt::curve_publickey, Bytes(keys.public_key));
  socket.set(zmq::sockopt::curve_secretkey, Bytes(keys.secret));
}

}  // namespace quillo
