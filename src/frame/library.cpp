// library.cpp: the start of each part, and its stop.
#include "frame/library.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "feed/feed_publisher.h"
#include "feed/feed_setup.h"
#include "frame/companions.h"
#include "frame/library_state.h"
#include "manage/messages.h"
#include "manage/var_manage.h"
#include "remote/handlers.h"
#include "remote/held_subscribes.h"

namespace {

// The transport's settings by the names of their environment variables.
struct TransportSetting {
  const char *name;
  std::string var_options::*field;
};
constexpr TransportSetting kTransportSettings[] = {
    {"QUILLO_ENDPOINT", &var_options::endpoint},
    {"QUILLO_SECRET_KEY_FILE", &var_options::secret_key_file},
    {"QUILLO_CLIENT_KEYS_FILE", &var_options::client_keys_file},
    {"QUILLO_IPC_GROUP", &var_options::ipc_group},
};
constexpr char kAllowInsecureSetting[] = "QUILLO_ALLOW_INSECURE";

bool SetsTransport(const var_options &options) {
  for (const TransportSetting &setting : kTransportSettings)
    if (!(options.*setting.field).empty()) return true;
  return options.allow_insecure;
}

// Every setting is handed over, set or forgotten, so that nothing of an
// earlier start in this process lingers.
bool HandTransport(const var_options *options) {
  const auto set = companions.remote.quillo_set;
  if (set == nullptr) return false;
  bool taken = true;
  for (const TransportSetting &setting : kTransportSettings) {
    const std::string *value = options != nullptr ? &(options->*setting.field) : nullptr;
    taken &= set(setting.name, value != nullptr && !value->empty() ? value->c_str() : nullptr) == 0;
  }
  const bool insecure = options != nullptr && options->allow_insecure;
  taken &= set(kAllowInsecureSetting, insecure ? "1" : nullptr) == 0;
  return taken;
}

// Set while the page serves; read by var_page_port from any thread.
std::atomic<int32_t> page_port{0};

constexpr size_t kPageProblemSize = 512;

// Whether the transport requires keys, by option or by its environment.
bool TransportRequiresKeys(const var_options &options) {
  const char *from_environment = getenv("QUILLO_SECRET_KEY_FILE");
  return !options.secret_key_file.empty() ||
         (from_environment != nullptr && from_environment[0] != '\0');
}

// Long enough for a live holder on this machine to answer; asked only when
// serving failed.
constexpr int kHolderPingMs = 500;

std::string ServedEndpoint(const var_options &options) {
  if (!options.endpoint.empty()) return options.endpoint;
  const auto endpoint = companions.remote.quillo_default_endpoint;
  return endpoint != nullptr ? endpoint() : "the remote-call endpoint";
}

// The process that answers on the endpoint, when one does without keys.
int HolderPid(const std::string &endpoint) {
  const RemoteLibrary &remote = companions.remote;
  if (remote.quillo_client_open == nullptr || remote.quillo_client_ping == nullptr ||
      remote.quillo_client_close == nullptr) {
    return 0;
  }
  quillo_client *client = nullptr;
  int pid = 0;
  if (remote.quillo_client_open(endpoint.c_str(), kHolderPingMs, &client) == 0 &&
      remote.quillo_client_ping(client, &pid) != 0) {
    pid = 0;
  }
  if (client != nullptr) remote.quillo_client_close(client);
  return pid;
}

// What stood in the way of serving: the endpoint, and who holds it if known.
std::string ServingRefusal(const var_options &options) {
  const std::string endpoint = ServedEndpoint(options);
  const int pid = HolderPid(endpoint);
  return "cannot serve remote calls on " + endpoint + ": " +
         (pid > 0 && pid != getpid()
              ? "another process (pid " + std::to_string(pid) + ") serves there"
              : std::string("the remote-call library's reason is on stderr"));
}

}  // namespace

Library::Companions::Companions() {
  BindConfigLibrary();
  BindLogLibrary();
  BindRemoteLibrary();
}

Library::Companions::~Companions() {
  UnbindLogLibrary();
  UnbindConfigLibrary();
  UnbindRemoteLibrary();
}

Library::Feed::Feed() { StartChangeFeed(); }
Library::Feed::~Feed() { FinishChangeFeed(); }

Library::TransportSettings::TransportSettings(const var_options &options)
    : taken(HandTransport(&options)) {}
Library::TransportSettings::~TransportSettings() { HandTransport(nullptr); }

Library::Registry::Registry() : registry(CVarManage::Create()) {}
Library::Registry::~Registry() { CVarManage::DestroyInstance(); }

Library::RemoteService::RemoteService() : serving(RegisterRemoteHandlers()) {}

// Requests already past their flag test finish before the registry goes;
// the ones after it are answered as not initialised.
Library::RemoteService::~RemoteService() {
  ReleaseHeldSubscribes();  // answered while the remote-call library still sends
  StopRemoteLibrary();
  DrainRequests();
}

Library::RemoteFollowing::RemoteFollowing() { StartRemoteFollowing(); }
Library::RemoteFollowing::~RemoteFollowing() { StopRemoteFollowing(); }

Library::Publisher::Publisher() { StartFeedPublisher(); }
Library::Publisher::~Publisher() { StopFeedPublisher(); }

int32_t Library::Page::Start(const var_options &options, std::string *problem) {
  if (TransportRequiresKeys(options) && (options.page_flags & VAR_PAGE_WITH_KEYS) == 0) {
    *problem =
        "the transport requires keys, but the page has none: whoever reaches it would read the "
        "registry; serve it anyway with VAR_PAGE_WITH_KEYS";
    return VAR_ERR_PARAM;
  }
  BindPageLibrary();
  const PageLibrary &lib = companions.page;
  if (lib.varpage_start == nullptr || lib.varpage_stop == nullptr) {
    *problem = "the page library (libvarpage.so) cannot be loaded";
    return VAR_ERR_NO_TRANSPORT;
  }
  std::vector<const char *> hosts;
  for (const std::string &name : options.page_hosts) hosts.push_back(name.c_str());
  const varpage_settings settings = {options.page_address.c_str(),
                                     (options.page_flags & VAR_PAGE_WRITE) != 0,
                                     (options.page_flags & VAR_PAGE_NETWORK) != 0,
                                     options.page_connections,
                                     options.page_deadline_ms,
                                     hosts.data(),
                                     static_cast<int32_t>(hosts.size())};
  char refusal[kPageProblemSize] = {};
  const int32_t port = lib.varpage_start(&settings, refusal, sizeof refusal);
  if (port <= 0) {
    *problem = refusal;
    return port == VARPAGE_BAD_SETTINGS ? VAR_ERR_PARAM : VAR_ERR_NO_TRANSPORT;
  }
  serving = true;
  page_port.store(port, std::memory_order_release);
  return VAR_OK;
}

Library::Page::~Page() {
  page_port.store(0, std::memory_order_release);
  if (serving) companions.page.varpage_stop();
  UnbindPageLibrary();
}

int32_t ServedPagePort() { return page_port.load(std::memory_order_acquire); }

std::unique_ptr<Library> Library::Start(const var_options &options, int32_t *result,
                                        std::string *problem) {
  std::unique_ptr<Library> library(new (std::nothrow) Library);
  // Out of memory: the library stays down and every call says so.
  *result = VAR_OK;
  if (library == nullptr) return nullptr;
  *result = library->StartParts(options, problem);
  const bool up = library->registry_.has_value() && library->registry_->registry != nullptr;
  if (*result == VAR_OK && up) return library;
  MarkDeinitialised();
  return nullptr;
}

// The handlers are registered before the file is read; a request arriving
// meanwhile waits at the gate until the start is complete.
int32_t Library::StartParts(const var_options &options, std::string *problem) {
  companions_.emplace();
  feed_.emplace();
  char path[VAR_TEXT_SIZE];
  CVarManage::ResolvePath(options.workdir.empty() ? nullptr : options.workdir.c_str(), path);
  if (options.lock_directory) {
    *problem = directoryLock_.emplace().Acquire(DirectoryOfFile(path));
    if (!problem->empty()) return VAR_ERR_OPEN;
  }
  if (SetsTransport(options) && !transport_.emplace(options).taken) {
    *problem = "the remote-call library cannot take the transport's settings";
    return VAR_ERR_NO_TRANSPORT;
  }
  CVarManage *registry = registry_.emplace().registry;
  if (registry == nullptr) return VAR_OK;
  registry->UsePath(path);
  if (options.write_missing_file) registry->WriteFileIfMissing();
  MarkStarting();
  remoteFollowing_.emplace();
  remote_.emplace();
  if (!remote_->serving) {
    *problem = ServingRefusal(options);
    Report(&kServeFailed, problem->c_str());
    if (options.require_serving) return VAR_ERR_NO_TRANSPORT;
    problem->clear();
  }
  registry->ReadVariableFile();
  registry->OpenJournal(options.durability);
  if (options.save_interval_ms > 0 &&
      !periodicSave_
           .emplace(registry, std::chrono::milliseconds(options.save_interval_ms),
                    options.save_report, options.save_context)
           .running()) {
    *problem = "cannot start the thread of periodic saves";
    return VAR_ERR_PARAM;
  }
  publisher_.emplace();
  FinishStart();
  // Once the registry is whole, so that the first visitor sees all of it.
  if (!options.page_address.empty()) return page_.emplace().Start(options, problem);
  return VAR_OK;
}

Library::~Library() {
  if (feed_.has_value()) StopChangeFeed();
}
