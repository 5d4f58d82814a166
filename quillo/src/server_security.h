// server_security.h: the settings and keys that decide who may reach a
// server, and the socket options that enforce them.
//
//   QUILLO_SECRET_KEY_FILE   the server's secret key (owner-only file)
//   QUILLO_CLIENT_KEYS_FILE  the accepted client keys and their roles
//   QUILLO_ALLOW_INSECURE    1: serve a non-local endpoint without keys
//   QUILLO_IPC_GROUP         the group that may also use an ipc:// socket
//
// The two key files go together: with both, every peer authenticates with
// CURVE and its traffic is encrypted, on any endpoint. With neither, the
// server serves only where other machines cannot reach it (ipc:// and the
// TCP loopback), unless QUILLO_ALLOW_INSECURE=1 says otherwise, which is
// warned about at every start. docs/security.md is the user's guide.
//
// A ServerSecurity lives as long as the server it protects: it owns the
// authenticator, whose thread must end before the server's context closes.
#ifndef QUILLO_SERVER_SECURITY_H_
#define QUILLO_SERVER_SECURITY_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zmq.hpp>

#include "access_counters.h"
#include "access_policy.h"
#include "authenticator.h"
#include "curve_key.h"
#include "key_list.h"
#include "refusal_log.h"
#include "zmtp/curve_server.h"

namespace quillo {

struct SecuritySettings {
  std::string secret_key_file;
  std::string client_keys_file;
  bool allow_insecure = false;
  std::string ipc_group;
};

// From the environment; a QUILLO_ALLOW_INSECURE other than 0 or 1 is
// reported on stderr and read as 0.
SecuritySettings ReadSecuritySettings();

class ServerSecurity {
 public:
  // Reads the key files and judges the endpoint. False, with the reason in
  // *error, when the server must not start; *warning is set when it may,
  // but its users should know that it is unprotected.
  bool Prepare(const SecuritySettings &settings, std::string_view endpoint, std::string *error,
               std::string *warning);

  // Whether peers must authenticate; a server without keys gives every peer
  // the role "write".
  bool keys_required() const { return keys_required_; }

  // The mechanism of a new connection of the serving loops: CURVE with the
  // server's keys, or NULL without. From any thread, once prepared.
  std::unique_ptr<zmtp::Mechanism> MakeMechanism() const;

  // Before the publish socket binds: starts the authenticator in `context`
  // and makes the socket a CURVE server. Nothing to do without keys.
  bool Protect(zmq::context_t &context, zmq::socket_t &publish, RefusalLog &refusals,
               std::string *error);

  // After the listener binds an ipc:// endpoint: makes its socket file
  // owner-only, or owner and group when a group is set.
  bool RestrictIpcSocket(zmq::socket_t &listener, std::string *error) const;
  // The same for the socket file of a resolved endpoint.
  bool RestrictIpcEndpoint(const std::string &endpoint, std::string *error) const;

  // QUILLO_OK when a sender whose handshake gave it `role` may call a
  // procedure of `kind`; otherwise QUILLO_ERR_DENIED, and the refusal is counted.
  static int Admit(Role role, ProcedureKind kind, AccessCounters &counters);

 private:
  bool keys_required_ = false;
  CurveKey secret_;          // from Prepare until Protect hands it to ZeroMQ
  KeyList clients_;          // from Prepare until Protect hands it to the authenticator
  KeyList serving_clients_;  // the serving loops' own, which curve_keys_ reads
  std::unique_ptr<zmtp::CurveServerKeys> curve_keys_;
  std::string ipc_group_;
  std::unique_ptr<Authenticator> authenticator_;
};

}  // namespace quillo

#endif  // QUILLO_SERVER_SECURITY_H_
