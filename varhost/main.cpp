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
#include <filesystem>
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
constexpr const char *kSecretKeyVariable = "QUILLO_SECRET_KEY_FILE";
constexpr const char *kClientKeysVariable = "QUILLO_CLIENT_KEYS_FILE";
constexpr const char *kAllowInsecureVariable = "QUILLO_ALLOW_INSECURE";
constexpr const char *kIpcGroupVariable = "QUILLO_IPC_GROUP";

// The security settings, passed to libvar's server through its environment.
struct SecurityOptions {
  std::string secret_key_file;
  std::string client_keys_file;
  bool allow_insecure = false;
  std::string ipc_group;
};

struct Options {
  std::string endpoint;
  SecurityOptions security;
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

void SetVariable(const char *name, const std::string &value) {
  if (!value.empty()) setenv(name, value.c_str(), 1);
}

// Named on the command line, so relative to where varhost was started, not to --workdir.
void SetPathVariable(const char *name, const std::string &path) {
  if (!path.empty()) SetVariable(name, std::filesystem::absolute(path).string());
}

// The secret-key file the server will read, for the serving check.
std::string ExportSecurity(const SecurityOptions &security) {
  SetPathVariable(kSecretKeyVariable, security.secret_key_file);
  SetPathVariable(kClientKeysVariable, security.client_keys_file);
  if (security.allow_insecure) setenv(kAllowInsecureVariable, "1", 1);
  SetVariable(kIpcGroupVariable, security.ipc_group);
  const char *secret_key_file = getenv(kSecretKeyVariable);
  return secret_key_file != nullptr ? secret_key_file : "";
}

int Run(const Options &options) {
  const std::string secret_key_file = ExportSecurity(options.security);
  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    std::cerr << "varhost: cannot enter " << options.workdir << ": " << std::strerror(errno) << std::endl;
    return kExitCannotServe;
  }
  // libvar's server reads the endpoint from the environment when it starts.
  if (!options.endpoint.empty()) setenv(kEndpointVariable, options.endpoint.c_str(), 1);
  const std::string endpoint = quillo_default_endpoint();

  StopSignals signals;  // before var_init, whose threads inherit the mask
  var_init();
  const std::string problem = CheckServing(endpoint, secret_key_file);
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
  app.add_option("--secret-key", options.security.secret_key_file,
                 "require CURVE keys: the server's secret-key file, owner-only (sets QUILLO_SECRET_KEY_FILE)")
      ->type_name("FILE");
  app.add_option("--client-keys", options.security.client_keys_file,
                 "the accepted client keys, one \"PUBLIC-KEY read|write [comment]\" a line "
                 "(sets QUILLO_CLIENT_KEYS_FILE)")
      ->type_name("FILE");
  app.add_flag("--allow-insecure", options.security.allow_insecure,
               "serve a non-loopback tcp:// endpoint without keys, open to any peer (sets QUILLO_ALLOW_INSECURE=1)");
  app.add_option("--ipc-group", options.security.ipc_group,
                 "let this group use the ipc:// socket too (sets QUILLO_IPC_GROUP; default: owner only)")
      ->type_name("GROUP");
  app.footer("Setting up keys for a host and its peers: docs/security.md.");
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
