// settings.cpp: see settings.h.
#include "settings.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "wire.h"

namespace quillo {
namespace {

constexpr const char *kWorkersVariable = "QUILLO_WORKERS";

int DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) return 1;
  return cores < static_cast<unsigned>(kMaxWorkers) ? static_cast<int>(cores) : kMaxWorkers;
}

int ReadWorkers() {
  const char *text = std::getenv(kWorkersVariable);
  if (text == nullptr || text[0] == '\0') return DefaultWorkers();
  const char *end = text + std::strlen(text);
  int workers = 0;
  const auto [stop, error] = std::from_chars(text, end, workers);
  if (error == std::errc() && stop == end && workers >= 1 && workers <= kMaxWorkers) return workers;
  const int fallback = DefaultWorkers();
  std::fprintf(stderr, "quillo: %s must be a whole number from 1 to %d, not \"%s\"; using %d\n",
               kWorkersVariable, kMaxWorkers, text, fallback);
  return fallback;
}

}  // namespace

ServerSettings ReadServerSettings() { return {wire::DefaultEndpoint(), ReadWorkers(), ReadSecuritySettings()}; }

}  // namespace quillo
