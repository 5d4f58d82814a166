// main.cpp: varhost, the host program that serves libvar's registry.
//
// It starts libvar with its embedded defaults (the variable file under the
// working directory unless configured, configuration and log as their
// libraries give them), checks that it answers on its endpoint, prints one
// "serving" line on stdout, and serves until SIGINT, SIGTERM or SIGHUP.
// Before starting it takes the lock of its data directory and makes sure no
// live server answers on its ipc path, so that two hosts never share a
// variable file or an endpoint.
//
// Every change reaches libvar's journal beside the variable file, made
// durable as --durability asks: "always" answers a remote write once it is
// on disk, "second" (the default) makes it durable within a second, and the
// library rewrites the variable file itself once the journal has grown.
// With --durability off there is no journal: varhost saves what changed
// every --save-every seconds (1 by default; 0 turns periodic saves off), so
// a crash or kill -9 costs at most the changes of the last period. At a
// stop it saves once more, retrying briefly when that fails, before
// var_deinit.
//
// With --http it also serves a live page of the registry (http_page.h), on
// a loopback address unless --http-insecure is given, read-only unless
// --http-write is given.
//
// Exit statuses: 0 after a stop signal with the registry saved, 1 when it
// cannot serve, 2 for a wrong command line, 3 when it stopped but the
// registry could not be saved (the changes since the last save are lost).
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "data_lock.h"
#include "http_address.h"
#include "http_page.h"
#include "quillo_client.h"
#include "serving_check.h"
#include "stop_signals.h"
#include "var.h"
#include "variable_file.h"

namespace varhost {
namespace {

enum ExitStatus { kExitStopped = 0, kExitCannotServe = 1, kExitUsage = 2, kExitNotSaved = 3 };

constexpr const char *kEndpointVariable = "QUILLO_ENDPOINT";
constexpr const char *kSecretKeyVariable = "QUILLO_SECRET_KEY_FILE";
constexpr const char *kClientKeysVariable = "QUILLO_CLIENT_KEYS_FILE";
constexpr const char *kAllowInsecureVariable = "QUILLO_ALLOW_INSECURE";
constexpr const char *kIpcGroupVariable = "QUILLO_IPC_GROUP";
constexpr const char *kDurabilityVariable = "VAR_DURABILITY";
constexpr const char *kDefaultDurability = "second";
constexpr const char *kDurabilityOff = "off";
constexpr double kDefaultSavePeriodSeconds = 1.0;
constexpr double kLongestSavePeriodSeconds = 24.0 * 3600.0;
constexpr double kMillisecondsPerSecond = 1000.0;
// The final save is tried this often, this far apart: long enough to ride
// out a moment's trouble (a full disk being cleared), short enough for a
// service manager's stop timeout.
constexpr int kFinalSaveAttempts = 5;
constexpr auto kFinalSavePause = std::chrono::milliseconds(200);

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
  double save_every_seconds = kDefaultSavePeriodSeconds;
  std::string durability = kDefaultDurability;
  std::string http;
  bool http_write = false;
  bool http_insecure = false;
};

// Nothing for 0 (no periodic saves); otherwise at least a millisecond.
std::optional<std::chrono::milliseconds> SavePeriod(double seconds) {
  if (seconds <= 0) return std::nullopt;
  const auto ms = static_cast<long long>(std::llround(seconds * kMillisecondsPerSecond));
  return std::chrono::milliseconds(ms > 0 ? ms : 1);
}

// Saves every period until a stop signal. A failure is reported when it
// starts and when it ends, not at every period.
// With the journal, the library keeps the file itself: nothing to do but wait.
void Serve(StopSignals &signals, const Options &options, const std::string &file) {
  const std::optional<std::chrono::milliseconds> period =
      options.durability == kDurabilityOff ? SavePeriod(options.save_every_seconds) : std::nullopt;
  bool failing = false;
  while (!signals.Wait(period)) {
    const int32_t rc = var_save();
    if (rc != VAR_OK && !failing) {
      std::cerr << "varhost: saving " << file << " failed with code " << rc
                << "; trying again every period" << std::endl;
    } else if (rc == VAR_OK && failing) {
      std::cerr << "varhost: saved " << file << " again" << std::endl;
    }
    failing = rc != VAR_OK;
  }
}

// The last save, before var_deinit: true when the registry is on disk.
bool SaveBeforeStopping(const std::string &file) {
  for (int attempt = 1;; ++attempt) {
    const int32_t rc = var_save();
    if (rc == VAR_OK) return true;
    if (attempt == kFinalSaveAttempts) {
      std::cerr << "varhost: cannot save " << file << " (code " << rc
                << "); the changes since the last save are lost" << std::endl;
      return false;
    }
    std::cerr << "varhost: saving " << file << " failed with code " << rc << "; trying again"
              << std::endl;
    std::this_thread::sleep_for(kFinalSavePause);
  }
}

void SetVariable(const char *name, const std::string &value) {
  if (!value.empty()) setenv(name, value.c_str(), 1);
}

// Named on the command line, so relative to where varhost was started, not to --workdir.
void SetPathVariable(const char *name, const std::string &path) {
  if (!path.empty()) SetVariable(name, std::filesystem::absolute(path).string());
}

// The secret-key file the server will read, for the serving checks.
std::string ExportSecurity(const SecurityOptions &security) {
  SetPathVariable(kSecretKeyVariable, security.secret_key_file);
  SetPathVariable(kClientKeysVariable, security.client_keys_file);
  if (security.allow_insecure) setenv(kAllowInsecureVariable, "1", 1);
  SetVariable(kIpcGroupVariable, security.ipc_group);
  const char *secret_key_file = getenv(kSecretKeyVariable);
  return secret_key_file != nullptr ? secret_key_file : "";
}

// Starts the page when asked for; "" when it serves or was not asked for.
std::string StartPage(const Options &options, HttpPage &page) {
  if (options.http.empty()) return "";
  HttpAddress address;
  std::string problem = ParseHttpAddress(options.http, &address);
  if (problem.empty()) problem = page.Start(address);
  if (!problem.empty()) return problem;
  if (!IsLoopbackHost(address.host)) {
    std::cerr << "varhost: warning: the page on " << options.http
              << " is open to the network, with no access control" << std::endl;
  }
  std::cout << "varhost: page on http://" << options.http.substr(0, options.http.rfind(':')) << ":"
            << page.port() << "/" << std::endl;
  return "";
}

// Checked before anything starts, so a wrong --http is a usage error.
std::string WrongHttpOptions(const Options &options) {
  if (options.http.empty()) {
    return options.http_write || options.http_insecure
               ? "--http-write and --http-insecure need --http"
               : "";
  }
  HttpAddress address;
  const std::string problem = ParseHttpAddress(options.http, &address);
  if (!problem.empty()) return "--http: " + problem;
  if (!IsLoopbackHost(address.host) && !options.http_insecure) {
    return "--http " + options.http +
           " is not a loopback address; the page has no access control, "
           "so serving it to the network needs --http-insecure";
  }
  return "";
}

int Run(const Options &options) {
  const std::string secret_key_file = ExportSecurity(options.security);
  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    std::cerr << "varhost: cannot enter " << options.workdir << ": " << std::strerror(errno)
              << std::endl;
    return kExitCannotServe;
  }
  // libvar's server reads the endpoint from the environment when it starts,
  // and libvar its durability.
  if (!options.endpoint.empty()) setenv(kEndpointVariable, options.endpoint.c_str(), 1);
  setenv(kDurabilityVariable, options.durability.c_str(), 1);
  const std::string endpoint = quillo_default_endpoint();

  StopSignals signals;  // before var_init, whose threads inherit the mask
  const VariableFile file;
  DataLock lock;
  std::string problem = lock.Acquire(file.Directory());
  if (!problem.empty()) {
    std::cerr << "varhost: not serving: " << problem << std::endl;
    return kExitCannotServe;
  }
  problem = CheckEndpointFree(endpoint, secret_key_file);
  if (problem.empty()) {
    var_init();
    problem = CheckServing(endpoint, secret_key_file);
    if (!problem.empty()) var_deinit();
  }
  if (!problem.empty()) {
    std::cerr << "varhost: not serving on " << endpoint << ": " << problem << std::endl;
    return kExitCannotServe;
  }
  std::cout << "varhost: serving on " << endpoint << std::endl;
  HttpPage page(options.http_write);
  problem = StartPage(options, page);
  if (!problem.empty()) {
    std::cerr << "varhost: not serving the page: " << problem << std::endl;
    var_deinit();
    return kExitCannotServe;
  }
  Serve(signals, options, file.path());
  page.Stop();  // its followers close before the library goes down
  const bool saved = SaveBeforeStopping(file.path());
  var_deinit();
  return saved ? kExitStopped : kExitNotSaved;
}

int Main(int argc, char **argv) {
  CLI::App app("varhost: serve libvar's registry to remote peers until SIGINT, SIGTERM or SIGHUP");
  Options options;
  app.add_option(
      "--endpoint", options.endpoint,
      "tcp:// or ipc:// endpoint to serve on (sets QUILLO_ENDPOINT; default: QUILLO_ENDPOINT, "
      "else tcp://127.0.0.1:7411)");
  app.add_option(
      "--workdir", options.workdir,
      "directory to work in: the variable file is data/var.dat under it, unless configured");
  app.add_option("--save-every", options.save_every_seconds,
                 "with --durability off: save what changed every SECONDS (fractions allowed); 0: "
                 "only when stopped")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(0.0, kLongestSavePeriodSeconds));
  app.add_option("--durability", options.durability,
                 "when a change is on disk: always (before a remote write is answered), "
                 "second (within a second), off (at each --save-every save)")
      ->capture_default_str()
      ->check(CLI::IsMember({"always", "second", "off"}));
  app.add_option("--secret-key", options.security.secret_key_file,
                 "require CURVE keys: the server's secret-key file, owner-only (sets "
                 "QUILLO_SECRET_KEY_FILE)")
      ->type_name("FILE");
  app.add_option("--client-keys", options.security.client_keys_file,
                 "the accepted client keys, one \"PUBLIC-KEY read|write [comment]\" a line "
                 "(sets QUILLO_CLIENT_KEYS_FILE)")
      ->type_name("FILE");
  app.add_flag("--allow-insecure", options.security.allow_insecure,
               "serve a non-loopback tcp:// endpoint without keys, open to any peer (sets "
               "QUILLO_ALLOW_INSECURE=1)");
  app.add_option(
         "--ipc-group", options.security.ipc_group,
         "let this group use the ipc:// socket too (sets QUILLO_IPC_GROUP; default: owner only)")
      ->type_name("GROUP");
  app.add_option("--http", options.http,
                 "also serve a live page of the registry on ADDRESS:PORT (port 0: any)")
      ->type_name("ADDRESS:PORT");
  app.add_flag("--http-write", options.http_write, "let the page write values (off by default)");
  app.add_flag("--http-insecure", options.http_insecure,
               "allow --http on a non-loopback address, open to anyone who reaches it");
  app.footer("Setting up keys for a host and its peers: docs/security.md.");
  app.set_version_flag("--version", "varhost " VARHOST_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? kExitStopped : kExitUsage;
  }
  const std::string wrong = WrongHttpOptions(options);
  if (!wrong.empty()) {
    std::cerr << "varhost: " << wrong << std::endl;
    return kExitUsage;
  }
  return Run(options);
}

}  // namespace
}  // namespace varhost

int main(int argc, char **argv) { return varhost::Main(argc, argv); }
