// main.cpp: varhost, the host program that serves libvar's registry.
//
// It starts libvar with its embedded defaults (the variable file under the
// working directory, configuration and log as their libraries give them),
// checks that it answers on its endpoint, prints one "serving" line on
// stdout, and serves until SIGINT or SIGTERM; then var_deinit saves what
// changed. Optionally it saves every few seconds on the way.
//
// Exit statuses: 0 after a stop signal, 1 when it cannot serve, 2 for a
// wrong command line.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "quillo_client.h"
#include "serving_check.h"
#include "stop_signals.h"
#include "var.h"

namespace varhost {
namespace {

enum ExitStatus { kExitStopped = 0, kExitCannotServe = 1, kExitUsage = 2 };

constexpr const char *kEndpointVariable = "QUILLO_ENDPOINT";

struct Options {
  std::string endpoint;
  std::string workdir;
  std::optional<unsigned> save_every_seconds;
};

void Serve(StopSignals &signals, const Options &options) {
  std::optional<std::chrono::seconds> period;
  if (options.save_every_seconds) period = std::chrono::seconds(*options.save_every_seconds);
  while (!signals.Wait(period)) {
    const int32_t rc = var_save();
    if (rc != VAR_OK) std::cerr << "varhost: a periodic save failed with code " << rc << std::endl;
  }
}

int Run(const Options &options) {
  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    std::cerr << "varhost: cannot enter " << options.workdir << ": " << std::strerror(errno) << std::endl;
    return kExitCannotServe;
  }
  // libvar's server reads the endpoint from the environment when it starts.
  if (!options.endpoint.empty()) setenv(kEndpointVariable, options.endpoint.c_str(), 1);
  const std::string endpoint = quillo_default_endpoint();

  StopSignals signals;  // before var_init, whose threads inherit the mask
  var_init();
  const std::string problem = CheckServing(endpoint);
  if (!problem.empty()) {
    std::cerr << "varhost: not serving on " << endpoint << ": " << problem << std::endl;
    var_deinit();
    return kExitCannotServe;
  }
  std::cout << "varhost: serving on " << endpoint << std::endl;
  Serve(signals, options);
  var_deinit();
  return kExitStopped;
}

int Main(int argc, char **argv) {
  CLI::App app("varhost: serve libvar's registry to remote peers until SIGINT or SIGTERM");
  Options options;
  app.add_option("--endpoint", options.endpoint,
                 "tcp:// or ipc:// endpoint to serve on (sets QUILLO_ENDPOINT; default: QUILLO_ENDPOINT, "
                 "else tcp://127.0.0.1:7411)");
  app.add_option("--workdir", options.workdir,
                 "directory to work in: the variable file is data/var.dat under it, unless configured");
  app.add_option("--save-every", options.save_every_seconds, "also save the registry every SECONDS")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, 24u * 3600u));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? kExitStopped : kExitUsage;
  }
  return Run(options);
}

}  // namespace
}  // namespace varhost

int main(int argc, char **argv) { return varhost::Main(argc, argv); }
