// settings.cpp: see settings.h.
#include "settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpus.h"
#include "host_settings.h"
#include "peer_guard.h"
#include "wire.h"

namespace quillo {
namespace {

// The smallest backlog still lets any single reply through (see ReplyBudget).
constexpr char kEndpointVariable[] = "QUILLO_ENDPOINT";
constexpr long long kMinBytes = 1;
// One TiB, 1,099,511,627,776 bytes. It fits a long long, and a 64-bit size_t holds it too, so the
// casts of the byte limits below lose nothing.
constexpr long long kMaxBytes = 1LL << 40;

// Both bounds are inclusive, and a value outside them is not clamped: with QUILLO_WORKERS at 300
// the server runs its default number of workers, not 256. The fallback is returned unchecked, so
// the caller must pass one that lies in the range.
long long ReadWhole(const char *variable, long long low, long long high, long long fallback) {
  const std::string setting = SettingText(variable);
  // An empty text counts as no setting and takes the fallback without a message.
  if (setting.empty()) return fallback;
  const char *text = setting.c_str();
  const char *end = text + setting.size();
  long long value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  // Parsing must use up the whole text: "12k" yields 12 but stops at the k, so it is refused.
  // from_chars skips no leading space and takes no plus sign, and a number too large for long long
  // comes back as an error.
  if (error == std::errc() && stop == end && value >= low && value <= high) return value;
  std::fprintf(stderr,
               "quillo: %s must be a whole number from %lld to %lld, not \"%s\"; using %lld\n",
               variable, low, high, text, fallback);
  return fallback;
}

// A serving loop does all of a call's work itself, the system calls
// included, so there is one for each CPU the process may run on. ZeroMQ's
// I/O threads serve only the publish socket, whose traffic one keeps up with.
int DefaultWorkers(int cpus) { return std::clamp(cpus, 1, kMaxWorkers); }
constexpr int kDefaultIoThreads = 1;

}  // namespace

ServerSettings ReadServerSettings() {
  ServerSettings settings;
  settings.endpoint = SettingText(kEndpointVariable);
  if (settings.endpoint.empty()) settings.endpoint = wire::DefaultEndpoint();
  // May stay empty, unlike the endpoint above, which gets its default here.
  settings.publish_endpoint = SettingText("QUILLO_PUBLISH_ENDPOINT");
  settings.publish_queue = static_cast<size_t>(ReadWhole(
      "QUILLO_PUBLISH_QUEUE", kMinBytes, kMaxBytes, static_cast<long long>(kDefaultPublishQueue)));
  settings.publish_hwm =
      static_cast<int>(ReadWhole("QUILLO_PUBLISH_HWM", 1, kMaxPublishHwm, kDefaultPublishHwm));
  settings.max_subscribers =
      static_cast<int>(ReadWhole("QUILLO_MAX_SUBSCRIBERS", 1, kMaxPeers, kDefaultMaxSubscribers));
  const int cpus = UsableCpus();
  // The default is clamped before it is passed: 0 CPUs would give 1 worker, 400 would give 256.
  settings.workers =
      static_cast<int>(ReadWhole("QUILLO_WORKERS", 1, kMaxWorkers, DefaultWorkers(cpus)));
  settings.io_threads =
      static_cast<int>(ReadWhole("QUILLO_IO_THREADS", 1, kMaxIoThreads, kDefaultIoThreads));
  settings.peer_backlog = static_cast<size_t>(ReadWhole(
      "QUILLO_PEER_BACKLOG", kMinBytes, kMaxBytes, static_cast<long long>(kDefaultPeerBacklog)));
  settings.reply_memory = static_cast<size_t>(ReadWhole(
      "QUILLO_REPLY_MEMORY", kMinBytes, kMaxBytes, static_cast<long long>(kDefaultReplyMemory)));
  settings.max_deferred = static_cast<size_t>(ReadWhole(
      "QUILLO_MAX_DEFERRED", 1, kMaxDeferred, static_cast<long long>(kDefaultMaxDeferred)));
  // The fallback is the upper bound itself, 1,048,576, so without a setting this field asks for no
  // tighter limit.
  settings.max_peers = static_cast<int>(ReadWhole("QUILLO_MAX_PEERS", 1, kMaxPeers, kMaxPeers));
  settings.peer_partial = static_cast<size_t>(ReadWhole(
      "QUILLO_PEER_PARTIAL", kMinBytes, kMaxBytes, static_cast<long long>(DefaultPartialLimit())));
  settings.peer_inbox = static_cast<size_t>(ReadWhole("QUILLO_PEER_INBOX", kMinBytes, kMaxBytes,
                                                      static_cast<long long>(DefaultInboxLimit())));
  settings.inbox_total = static_cast<size_t>(ReadWhole(
      "QUILLO_INBOX_TOTAL", kMinBytes, kMaxBytes, static_cast<long long>(DefaultInboxTotal())));
  settings.handshake_timeout_ms = static_cast<int>(
      ReadWhole("QUILLO_HANDSHAKE_TIMEOUT", 1, kMaxHandshakeTimeoutMs, kDefaultHandshakeTimeoutMs));
  settings.security = ReadSecuritySettings();
  return settings;
}

}  // namespace quillo
