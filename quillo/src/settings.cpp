// settings.cpp: see settings.h.
#include "settings.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wire.h"

namespace quillo {
namespace {

// The smallest backlog still lets any single reply through (see ReplyBudget).
constexpr long long kMinBytes = 1;
constexpr long long kMaxBytes = 1LL << 40;

long long ReadWhole(const char *variable, long long low, long long high, long long fallback) {
  const char *text = std::getenv(variable);
  if (text == nullptr || text[0] == '\0') return fallback;
  const char *end = text + std::strlen(text);
  long long value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error == std::errc() && stop == end && value >= low && value <= high) return value;
  std::fprintf(stderr, "quillo: %s must be a whole number from %lld to %lld, not \"%s\"; using %lld\n", variable,
               low, high, text, fallback);
  return fallback;
}

}  // namespace

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

ServerSettings ReadServerSettings() {
  ServerSettings settings;
  settings.endpoint = wire::DefaultEndpoint();
  settings.workers =
      static_cast<int>(ReadWhole("QUILLO_WORKERS", 1, kMaxWorkers, std::min(UsableCpus(), kMaxWorkers)));
  settings.io_threads = static_cast<int>(
      ReadWhole("QUILLO_IO_THREADS", 1, kMaxIoThreads, std::clamp(settings.workers / 2, 1, kMaxIoThreads)));
  settings.peer_backlog = static_cast<size_t>(
      ReadWhole("QUILLO_PEER_BACKLOG", kMinBytes, kMaxBytes, static_cast<long long>(kDefaultPeerBacklog)));
  settings.reply_memory = static_cast<size_t>(
      ReadWhole("QUILLO_REPLY_MEMORY", kMinBytes, kMaxBytes, static_cast<long long>(kDefaultReplyMemory)));
  return settings;
}

}  // namespace quillo
