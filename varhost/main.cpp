// main.cpp: varhost, the host program that serves libvar's registry.
//
// It starts libvar with its embedded defaults (the variable file under the
// working directory unless configured, configuration and log as their
// libraries give them), checks that it answers on its endpoint, prints one
// "serving" line on stdout, and serves until SIGINT, SIGTERM or SIGHUP.
// It hands libvar its settings as start-up options (var_start): libvar then
// takes the lock of its data directory, and varhost makes sure beforehand
// that no live server answers on its endpoint, so that two hosts never share
// a variable file or an endpoint.
//
// While serving, libvar appends every change to its journal beside the
// variable file, durable as --durability asks: "always" answers a remote
// write once it is on disk, "second" (the default) makes it durable within
// a second, and libvar rewrites the variable file itself once the journal
// has grown. With --durability off there is no journal: libvar saves what
// changed every --save-every seconds (1 by default; 0 turns periodic saves
// off), so a crash or kill -9 costs at most the changes of the last period.
// At a stop it saves once more, retrying briefly when that fails, before
// var_deinit.
//
// With --http libvar also serves its live page of the registry (the page
// library, started through the start-up options as any embedding host
// starts it), on a loopback address unless --http-insecure is given,
// read-only unless --http-write is given.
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
#include <vector>

#include <CLI/CLI.hpp>

#include "http_address.h"
#include "quillo_client.h"
#include "serving_check.h"
#include "stop_signals.h"
#include "var.h"

namespace varhost {
namespace {

enum ExitStatus { kExitStopped = 0, kExitCannotServe = 1, kExitUsage = 2, kExitNotSaved = 3 };

constexpr const char *kSecretKeyVariable = "QUILLO_SECRET_KEY_FILE";
constexpr size_t kProblemSize = 512;
constexpr double kDefaultSavePeriodSeconds = 1.0;
constexpr const char *kDefaultDurability = "second";
constexpr const char *kDurabilityOff = "off";
constexpr double kLongestSavePeriodSeconds = 24.0 * 3600.0;
constexpr double kMillisecondsPerSecond = 1000.0;
// The final save is tried this often, this far apart: long enough to ride
// out a moment's trouble (a full disk being cleared), short enough for a
// service manager's stop timeout.
constexpr int kFinalSaveAttempts = 5;
constexpr auto kFinalSavePause = std::chrono::milliseconds(200);

// The security settings, passed to libvar's server as start-up options.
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
  bool http_with_keys = false;
  std::vector<std::string> http_hosts;
  int http_connections = VAR_PAGE_CONNECTIONS_DEFAULT;
  double http_deadline_seconds =
      static_cast<int>(VAR_PAGE_DEADLINE_MS_DEFAULT) / kMillisecondsPerSecond;
};

// 0 for 0 (no periodic saves); otherwise at least a millisecond.
int32_t SavePeriodMs(double seconds) {
  if (seconds <= 0) return 0;
  const auto ms = static_cast<int32_t>(std::llround(seconds * kMillisecondsPerSecond));
  return ms > 0 ? ms : 1;
}

std::string LibraryFilePath() {
  char path[VAR_TEXT_SIZE] = {};
  var_file_path(path, sizeof path);
  return path;
}

// Told by libvar's saving thread after each periodic save, and touched by
// that thread only. A failure is reported when it starts and when it ends,
// not at every period.
struct SaveWatch {
  bool failing = false;
};

void ReportPeriodicSave(int32_t rc, void *context) {
  SaveWatch &watch = *static_cast<SaveWatch *>(context);
  if (rc != VAR_OK && !watch.failing) {
    std::cerr << "varhost: saving " << LibraryFilePath() << " failed with code " << rc
              << "; trying again every period" << std::endl;
  } else if (rc == VAR_OK && watch.failing) {
    std::cerr << "varhost: saved " << LibraryFilePath() << " again" << std::endl;
  }
  watch.failing = rc != VAR_OK;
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

// Named on the command line, so relative to where varhost was started, not to --workdir.
std::string AbsolutePath(const std::string &path) {
  return path.empty() ? path : std::filesystem::absolute(path).string();
}

// The options libvar starts with; the transport's unset ones stay as the
// environment gives them.
struct LibraryOptions {
  LibraryOptions() : options(var_options_new()) {}
  ~LibraryOptions() { var_options_free(options); }
  LibraryOptions(const LibraryOptions &) = delete;
  LibraryOptions &operator=(const LibraryOptions &) = delete;
  var_options *options;
};

void SetText(var_options *options, int32_t (*setter)(var_options *, const char *),
             const std::string &text) {
  if (!text.empty()) setter(options, text.c_str());
}

void FillOptions(const Options &options, const SecurityOptions &keys, SaveWatch *watch,
                 var_options *library) {
  SetText(library, var_options_set_endpoint, options.endpoint);
  SetText(library, var_options_set_secret_key_file, keys.secret_key_file);
  SetText(library, var_options_set_client_keys_file, keys.client_keys_file);
  SetText(library, var_options_set_ipc_group, keys.ipc_group);
  var_options_set_allow_insecure(library, keys.allow_insecure ? 1 : 0);
  // A fresh data directory is no fault: its first start logs no error.
  var_options_set_write_missing_file(library, 1);
  var_options_set_durability(library, options.durability.c_str());
  // With the journal, libvar keeps the variable file itself.
  if (options.durability == kDurabilityOff) {
    var_options_set_save_interval(library, SavePeriodMs(options.save_every_seconds),
                                  ReportPeriodicSave, watch);
  }
  if (options.http.empty()) return;
  var_options_set_page(library, options.http.c_str(),
                       (options.http_write ? VAR_PAGE_WRITE : 0) |
                           (options.http_insecure ? VAR_PAGE_NETWORK : 0) |
                           (options.http_with_keys ? VAR_PAGE_WITH_KEYS : 0));
  var_options_set_page_limits(
      library, options.http_connections,
      static_cast<int32_t>(std::llround(options.http_deadline_seconds * kMillisecondsPerSecond)));
  for (const std::string &name : options.http_hosts)
    var_options_add_page_host(library, name.c_str());
}

// The secret-key file the server will read, for the serving checks: the
// option's, else the environment's.
std::string SecretKeyFile(const SecurityOptions &keys) {
  if (!keys.secret_key_file.empty()) return keys.secret_key_file;
  const char *from_environment = getenv(kSecretKeyVariable);
  return from_environment != nullptr ? from_environment : "";
}

// Whether the transport requires keys, by option or by its environment.
bool KeysRequired(const Options &options) {
  const char *secret_key_file = getenv(kSecretKeyVariable);
  return !options.security.secret_key_file.empty() ||
         (secret_key_file != nullptr && secret_key_file[0] != '\0');
}

// Says where the page that libvar serves is, and warns of who may reach it.
void AnnouncePage(const Options &options) {
  if (options.http.empty()) return;
  varpage::HttpAddress address;
  varpage::ParseHttpAddress(options.http, &address);  // checked by WrongHttpOptions
  if (!varpage::IsLoopbackHost(address.host)) {
    std::cerr << "varhost: warning: the page on " << options.http
              << " is open to the network, with no access control" << std::endl;
  }
  if (KeysRequired(options)) {
    std::cerr << "varhost: warning: the page on " << options.http
              << " needs no key, so whoever reaches it "
              << (options.http_write ? "reads and writes" : "reads")
              << " the registry that the transport's keys protect (--http-with-keys)" << std::endl;
  }
  std::cout << "varhost: page on http://" << options.http.substr(0, options.http.rfind(':')) << ":"
            << var_page_port() << "/" << std::endl;
}

// Checked before anything starts, so a wrong --http is a usage error.
std::string WrongHttpOptions(const Options &options) {
  if (options.http.empty()) {
    return options.http_write || options.http_insecure || options.http_with_keys ||
                   !options.http_hosts.empty()
               ? "--http-write, --http-insecure, --http-with-keys and --http-host need --http"
               : "";
  }
  if (KeysRequired(options) && !options.http_with_keys) {
    return "the transport requires keys, but the page has none: whoever reaches it would read "
           "the registry (and write it with --http-write); serve it anyway with --http-with-keys";
  }
  varpage::HttpAddress address;
  const std::string problem = varpage::ParseHttpAddress(options.http, &address);
  if (!problem.empty()) return "--http: " + problem;
  if (!varpage::IsLoopbackHost(address.host) && !options.http_insecure) {
    return "--http " + options.http +
           " is not a loopback address; the page has no access control, "
           "so serving it to the network needs --http-insecure";
  }
  return "";
}

int Run(const Options &options) {
  SecurityOptions keys = options.security;
  keys.secret_key_file = AbsolutePath(keys.secret_key_file);
  keys.client_keys_file = AbsolutePath(keys.client_keys_file);
  if (!options.workdir.empty() && chdir(options.workdir.c_str()) != 0) {
    std::cerr << "varhost: cannot enter " << options.workdir << ": " << std::strerror(errno)
              << std::endl;
    return kExitCannotServe;
  }
  const std::string endpoint =
      !options.endpoint.empty() ? options.endpoint : quillo_default_endpoint();
  const std::string secret_key_file = SecretKeyFile(keys);
  LibraryOptions library;
  SaveWatch watch;
  if (library.options == nullptr) {
    std::cerr << "varhost: not serving: out of memory" << std::endl;
    return kExitCannotServe;
  }
  FillOptions(options, keys, &watch, library.options);

  StopSignals signals;  // before var_start, whose threads inherit the mask
  std::string problem = CheckEndpointFree(endpoint, secret_key_file);
  if (!problem.empty()) {
    std::cerr << "varhost: not serving on " << endpoint << ": " << problem << std::endl;
    return kExitCannotServe;
  }
  char refusal[kProblemSize] = {};
  if (var_start(library.options, refusal, sizeof refusal) != VAR_OK) {
    std::cerr << "varhost: not serving: " << refusal << std::endl;
    return kExitCannotServe;
  }
  const std::string file = LibraryFilePath();
  problem = CheckServing(endpoint, secret_key_file);
  if (!problem.empty()) {
    var_deinit();
    std::cerr << "varhost: not serving on " << endpoint << ": " << problem << std::endl;
    return kExitCannotServe;
  }
  std::cout << "varhost: serving on " << endpoint << std::endl;
  AnnouncePage(options);
  signals.Wait(std::nullopt);
  const bool saved = SaveBeforeStopping(file);
  var_deinit();
  return saved ? kExitStopped : kExitNotSaved;
}

int Main(int argc, char **argv) {
  CLI::App app("varhost: serve libvar's registry to remote peers until SIGINT, SIGTERM or SIGHUP");
  Options options;
  app.add_option("--endpoint", options.endpoint,
                 "tcp:// or ipc:// endpoint to serve on (default: QUILLO_ENDPOINT, else "
                 "tcp://127.0.0.1:7411)");
  app.add_option(
      "--workdir", options.workdir,
      "directory to work in: the variable file is data/var.dat under it, unless configured");
  app.add_option("--durability", options.durability,
                 "when a change is on disk: always (before a remote write is answered), "
                 "second (within a second), off (at each --save-every save)")
      ->capture_default_str()
      ->check(CLI::IsMember({"always", "second", "off"}));
  app.add_option("--save-every", options.save_every_seconds,
                 "with --durability off: save what changed every SECONDS (fractions allowed); 0: "
                 "only when stopped")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(0.0, kLongestSavePeriodSeconds));
  app.add_option("--secret-key", options.security.secret_key_file,
                 "require CURVE keys: the server's secret-key file, owner-only (in place of "
                 "QUILLO_SECRET_KEY_FILE)")
      ->type_name("FILE");
  app.add_option("--client-keys", options.security.client_keys_file,
                 "the accepted client keys, one \"PUBLIC-KEY read|write [comment]\" a line "
                 "(in place of QUILLO_CLIENT_KEYS_FILE)")
      ->type_name("FILE");
  app.add_flag("--allow-insecure", options.security.allow_insecure,
               "serve a non-loopback tcp:// endpoint without keys, open to any peer (as "
               "QUILLO_ALLOW_INSECURE=1)");
  app.add_option(
         "--ipc-group", options.security.ipc_group,
         "let this group use the ipc:// socket too (in place of QUILLO_IPC_GROUP; default: owner "
         "only)")
      ->type_name("GROUP");
  app.add_option("--http", options.http,
                 "also serve a live page of the registry on ADDRESS:PORT (port 0: any)")
      ->type_name("ADDRESS:PORT");
  app.add_flag("--http-write", options.http_write, "let the page write values (off by default)");
  app.add_flag("--http-insecure", options.http_insecure,
               "allow --http on a non-loopback address, open to anyone who reaches it");
  app.add_flag("--http-with-keys", options.http_with_keys,
               "serve --http although the transport requires keys: the page asks for none");
  app.add_option("--http-host", options.http_hosts,
                 "a name the page also answers to in a request's Host (repeatable; default: "
                 "only the served address, and loopback names on loopback)")
      ->type_name("NAME");
  app.add_option("--http-connections", options.http_connections,
                 "page connections at once, served and waiting; more are answered 503")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, static_cast<int>(VAR_PAGE_CONNECTIONS_MOST)));
  app.add_option("--http-deadline", options.http_deadline_seconds,
                 "seconds a page request may take to arrive whole, headers and body (408)")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0));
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
