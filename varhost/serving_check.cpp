// serving_check.cpp: see serving_check.h.
#include "serving_check.h"

#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "quillo_client.h"

namespace varhost {
namespace {

// The server is bound by the time var_init returns, so a local answer is
// quick; the limit only matters when nobody answers at all.
constexpr int kPingTimeoutMs = 3000;
// A live server on this machine answers within milliseconds; a stale socket
// file costs this much once, at start.
constexpr int kProbeTimeoutMs = 1000;
constexpr std::string_view kIpcScheme = "ipc://";

// QUILLO_OK and the server's pid, or why no answer came. With a secret-key
// file the ping speaks CURVE with that key pair, the server's own.
int Ping(const std::string &endpoint, int timeout_ms, const std::string &secret_key_file,
         int *pid) {
  quillo::Client client;
  const int rc = secret_key_file.empty() ? client.Open(endpoint.c_str(), timeout_ms)
                                         : client.OpenWithKeys(endpoint.c_str(), timeout_ms,
                                                               secret_key_file.c_str(), nullptr);
  return rc == QUILLO_OK ? client.Ping(pid) : rc;
}

std::string ServedByOther(int pid) {
  return "another process (pid " + std::to_string(pid) + ") serves there already";
}

}  // namespace

std::string CheckEndpointFree(const std::string &endpoint, const std::string &secret_key_file) {
  if (!endpoint.starts_with(kIpcScheme)) return {};
  std::error_code ignored;
  if (!std::filesystem::exists(endpoint.substr(kIpcScheme.size()), ignored)) return {};
  int pid = 0;
  const int rc = Ping(endpoint, kProbeTimeoutMs, secret_key_file, &pid);
  // A server that refuses the handshake is alive all the same.
  if (rc == QUILLO_ERR_REFUSED)
    return "another server, which refuses this host's key, serves there already";
  if (rc != QUILLO_OK) return {};
  return ServedByOther(pid);
}

std::string CheckServing(const std::string &endpoint, const std::string &secret_key_file) {
  int pid = 0;
  const int rc = Ping(endpoint, kPingTimeoutMs, secret_key_file, &pid);
  if (rc == QUILLO_ERR_TIMEOUT) {
    return "nothing answers there (is libquillo.so installed beside libvar? is the endpoint "
           "usable?)";
  }
  if (rc != QUILLO_OK) return quillo::StatusMessage(rc);
  if (pid != getpid()) return ServedByOther(pid);
  return {};
}

}  // namespace varhost
