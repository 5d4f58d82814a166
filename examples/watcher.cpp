// watcher.cpp: a C++ program that follows every variable of a host with
// libvarclient's watch and prints one line per event: the states first, then
// "ready", then each change, and "resync" whenever the host could not
// account for every change (the states follow again).
//
//   c++ watcher.cpp $(pkg-config --cflags --libs var-client) -o watcher
//   ./watcher tcp://127.0.0.1:7411 [COUNT]    (stops after COUNT changes)
#include <cstdio>
#include <cstdlib>

#include "var_client.h"

namespace {

constexpr int32_t kTimeoutMs = 2000;
constexpr int32_t kWaitMs = 1000;

void Print(const var_watch_event &event) {
  switch (event.what) {
    case VAR_WATCH_STATE: std::printf("state %s %s\n", event.event.name, event.event.value); break;
    case VAR_WATCH_READY: std::printf("ready\n"); break;
    case VAR_WATCH_CHANGE:
      std::printf("change %s %s\n", event.event.name, event.event.value);
      break;
    case VAR_WATCH_RESYNC: std::printf("resync\n"); break;
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: watcher ENDPOINT [COUNT]\n");
    return 2;
  }
  const long changes_wanted = argc == 3 ? std::strtol(argv[2], nullptr, 10) : -1;
  var_watch *watch = nullptr;
  int32_t rc = var_watch_open(argv[1], kTimeoutMs, &watch);
  long changes_seen = 0;
  while (rc == VAR_OK && changes_seen != changes_wanted) {
    var_watch_event event;
    const int32_t got = var_watch_next(watch, &event, kWaitMs);
    if (got < 0) rc = got;
    if (got != 1) continue;
    Print(event);
    if (event.what == VAR_WATCH_CHANGE) ++changes_seen;
  }
  var_watch_close(watch);
  if (rc != VAR_OK) {
    const char *name = var_client_result_name(rc);
    std::fprintf(stderr, "watcher: %s\n", name != nullptr ? name : "unknown result");
    return 1;
  }
  return 0;
}
