// serving_check.cpp: see serving_check.h.
#include "serving_check.h"

#include <unistd.h>

#include "quillo_client.h"

namespace varhost {
namespace {

// The server is bound by the time var_init returns, so a local answer is
// quick; the limit only matters when nobody answers at all.
constexpr int kPingTimeoutMs = 3000;

}  // namespace

std::string CheckServing(const std::string &endpoint, const std::string &secret_key_file) {
  quillo::Client client;
  int rc = secret_key_file.empty()
               ? client.Open(endpoint.c_str(), kPingTimeoutMs)
               : client.OpenWithKeys(endpoint.c_str(), kPingTimeoutMs, secret_key_file.c_str(), nullptr);
  int pid = 0;
  if (rc == QUILLO_OK) rc = client.Ping(&pid);
  if (rc == QUILLO_ERR_TIMEOUT) {
    return "nothing answers there (is libquillo.so installed beside libvar? is the endpoint usable?)";
  }
  if (rc != QUILLO_OK) return quillo::StatusMessage(rc);
  if (pid != getpid()) return "another process (pid " + std::to_string(pid) + ") serves there already";
  return {};
}

}  // namespace varhost
