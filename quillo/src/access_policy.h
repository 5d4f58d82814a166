// access_policy.h: who may call what, and which endpoints are safe to serve
// without keys.
//
// Every accepted client key carries a role. A reader may call the
// procedures that only read; a writer may call every procedure. The role
// reaches the server as the ZeroMQ "User-Id" property of each message, set
// by the authenticator during the handshake; a server without keys has no
// authenticator and its peers keep today's full access.
//
// Without keys a server listens only where no other machine can reach it:
// ipc:// sockets and TCP on the loopback.
#ifndef QUILLO_ACCESS_POLICY_H_
#define QUILLO_ACCESS_POLICY_H_

#include <optional>
#include <string_view>

#include "quillo.h"

namespace quillo {

enum class Role { kRead, kWrite };

enum class ProcedureKind { kReads = QUILLO_READS, kWrites = QUILLO_WRITES };

// "read" or "write": the word of the key list and the user id of the handshake.
std::string_view RoleName(Role role);
std::optional<Role> ParseRole(std::string_view name);

bool MayCall(Role role, ProcedureKind kind);

// The role of a message's sender. keys_required: the server authenticates
// its peers, so a message without a known user id is a reader of nothing
// (nullopt); without keys every peer is a writer, as before keys existed.
std::optional<Role> RoleFromUserId(bool keys_required, const char *user_id);

// An ipc:// endpoint, or tcp:// on a loopback address (127.0.0.0/8, [::1],
// the interface "lo"); anything else may be reachable from other machines.
bool IsLocalEndpoint(std::string_view endpoint);

}  // namespace quillo

#endif  // QUILLO_ACCESS_POLICY_H_
