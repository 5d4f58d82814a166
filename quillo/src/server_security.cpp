// server_security.cpp: see server_security.h.
#include "server_security.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_settings.h"
#include "key_file.h"
#include "zmtp/null_mechanism.h"

namespace quillo {
namespace {

constexpr const char *kSecretKeyVariable = "QUILLO_SECRET_KEY_FILE";
constexpr const char *kClientKeysVariable = "QUILLO_CLIENT_KEYS_FILE";
constexpr const char *kAllowInsecureVariable = "QUILLO_ALLOW_INSECURE";
constexpr const char *kIpcGroupVariable = "QUILLO_IPC_GROUP";

constexpr std::string_view kIpcScheme = "ipc://";
// A path that starts so is Linux's abstract socket namespace: it has no
// file, hence no permissions to set.
constexpr char kAbstractSocketMark = '@';
// Connecting to a socket file on Linux takes write permission on it, so the write bits here decide
// who gets in: 0600 for the owner alone, 0660 once a group is set.
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;
constexpr mode_t kOwnerAndGroup = kOwnerOnly | S_IRGRP | S_IWGRP;

std::string Variable(const char *name) { return SettingText(name); }

// Unprotected serving takes the exact text "1". Anything unexpected, such as "yes", falls to the
// stricter answer with a line on stderr instead of stopping the server.
bool ReadAllowInsecure() {
  const std::string text = Variable(kAllowInsecureVariable);
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  std::fprintf(stderr, "quillo: %s must be 0 or 1, not \"%s\"; using 0\n", kAllowInsecureVariable,
               text.c_str());
  return false;
}

// The tests search this text for the variable names, for "QUILLO_ALLOW_INSECURE=1" and for
// docs/security.md, so a rewording has to keep them.
std::string NoKeysRefusal(std::string_view endpoint) {
  return "refusing to serve " + std::string(endpoint) +
         " without keys: any machine that reaches it could read, write and create variables. "
         "Set " +
         kSecretKeyVariable + " and " + kClientKeysVariable +
         " (varhost --secret-key and --client-keys; see docs/security.md), or serve on 127.0.0.1 "
         "or ipc://, or set " +
         kAllowInsecureVariable + "=1 to serve it unprotected";
}

// Writes *gid only on success. A failed lookup and an unknown group give the caller the same
// message.
bool FindGroup(const std::string &name, gid_t *gid, std::string *error) {
  long size = sysconf(_SC_GETGR_R_SIZE_MAX);
  // sysconf answers -1 when the system names no size, hence the fallback. Either figure is only a
  // first guess, which the loop below corrects.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  group entry;
  group *found = nullptr;
  int rc;
  // ERANGE means that the entry, with its member list, did not fit: 16384 bytes become 32768, and
  // so on. Any other result ends the loop.
  while ((rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // An unknown group is no error to getgrnam_r: it returns 0 and leaves found null, so both must
  // be tested.
  if (rc != 0 || found == nullptr) {
    *error = std::string(kIpcGroupVariable) + " names no group of this machine: " + name;
    return false;
  }
  *gid = found->gr_gid;
  return true;
}

}  // namespace

SecuritySettings ReadSecuritySettings() {
  SecuritySettings settings;
  settings.secret_key_file = Variable(kSecretKeyVariable);
  settings.client_keys_file = Variable(kClientKeysVariable);
  settings.allow_insecure = ReadAllowInsecure();
  settings.ipc_group = Variable(kIpcGroupVariable);
  return settings;
}

// Must succeed before the other members are used. It judges the settings in order: first that the
// key files come as a pair, then, without keys, the endpoint, and with keys, the files themselves.
bool ServerSecurity::Prepare(const SecuritySettings &settings, std::string_view endpoint,
                             std::string *error, std::string *warning) {
  ipc_group_ = settings.ipc_group;
  const bool has_secret = !settings.secret_key_file.empty();
  const bool has_clients = !settings.client_keys_file.empty();
  if (has_secret != has_clients) {
    *error = std::string(kSecretKeyVariable) + " and " + kClientKeysVariable +
             " go together: set both to require keys, or neither";
    return false;
  }
  if (!has_secret) {
    if (IsLocalEndpoint(endpoint)) return true;
    if (!settings.allow_insecure) {
      *error = NoKeysRefusal(endpoint);
      return false;
    }
    *warning = "WARNING: serving " + std::string(endpoint) + " without keys (" +
               kAllowInsecureVariable +
               "=1): any machine that reaches it may read, write and create variables";
    return true;
  }
  if (!ReadSecretKeyFile(settings.secret_key_file, &secret_, error)) return false;
  if (!clients_.Load(settings.client_keys_file, error)) {
    // The secret was read just above; a default key replaces it so that this failure does not
    // leave it in the object.
    secret_ = CurveKey();
    return false;
  }
  keys_required_ = true;
  // The host's own key pair may read, so that the host can check that it
  // serves; whoever holds its secret key could pose as the server anyway.
  CurveKey own_public;
  if (own_public.PublicOf(secret_)) (void)clients_.Add(own_public, Role::kRead);
  // Copied after the host's key is added, so that both lists hold it. Two are needed because
  // Protect moves clients_ away while the serving loops go on checking peers.
  serving_clients_ = clients_;
  curve_keys_ = zmtp::CurveServerKeys::Make(secret_, serving_clients_);
  if (curve_keys_ == nullptr) {
    *error = "cannot start libsodium for the CURVE handshakes";
    return false;
  }
  return true;
}

// Without curve_keys_ the answer is the NULL mechanism, which asks for no key, so call this only
// after Prepare has succeeded.
std::unique_ptr<zmtp::Mechanism> ServerSecurity::MakeMechanism() const {
  if (curve_keys_ == nullptr) return std::make_unique<zmtp::NullMechanism>();
  return std::make_unique<zmtp::CurveServer>(*curve_keys_, "ROUTER");
}

// To be called once, since it moves clients_ away and clears secret_. The authenticator starts
// first because a CURVE socket by itself does not know which client keys to accept.
bool ServerSecurity::Protect(zmq::context_t &context, zmq::socket_t &publish, RefusalLog &refusals,
                             std::string *error) {
  if (!keys_required()) return true;
  authenticator_ = Authenticator::Start(context, std::move(clients_), refusals, error);
  if (authenticator_ == nullptr) return false;
  try {
    // libzmq applies these options to later binds only; an endpoint bound earlier would stay
    // without CURVE.
    publish.set(zmq::sockopt::curve_server, 1);
    publish.set(zmq::sockopt::curve_secretkey, zmq::const_buffer(secret_.data(), CurveKey::kBytes));
  } catch (const zmq::error_t &failure) {
    *error = std::string("cannot require keys: ") + failure.what();
    return false;
  }
  // ZeroMQ and curve_keys_ keep their own copies for the handshakes; ours is
  // not needed again.
  secret_ = CurveKey();
  return true;
}

bool ServerSecurity::RestrictIpcSocket(zmq::socket_t &listener, std::string *error) const {
  return RestrictIpcEndpoint(listener.get(zmq::sockopt::last_endpoint), error);
}

bool ServerSecurity::RestrictIpcEndpoint(const std::string &endpoint, std::string *error) const {
  if (!endpoint.starts_with(kIpcScheme)) return true;
  const std::string path = endpoint.substr(kIpcScheme.size());
  if (path.empty() || path.front() == kAbstractSocketMark) return true;
  mode_t mode = kOwnerOnly;
  if (!ipc_group_.empty()) {
    gid_t gid;
    if (!FindGroup(ipc_group_, &gid, error)) return false;
    // A uid of -1 leaves the owner as it is. The group changes before the mode does, so that the
    // group bits are not granted to the file's earlier group.
    if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
      *error = "cannot give the socket " + path + " to the group " + ipc_group_ + ": " +
               std::strerror(errno);
      return false;
    }
    mode = kOwnerAndGroup;
  }
  // The bind created the file with a mode that depends on the umask; chmod sets exactly this one.
  if (chmod(path.c_str(), mode) != 0) {
    *error = "cannot restrict the socket " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Needs no state of the object: the handshake has already settled the role, so a call is judged by
// role and kind alone.
int ServerSecurity::Admit(Role role, ProcedureKind kind, AccessCounters &counters) {
  if (MayCall(role, kind)) return QUILLO_OK;
  AccessCounters::Count(counters.refused_calls);
  return QUILLO_ERR_DENIED;
}

}  // namespace quillo
