// library.cpp: the start of each part, and its stop.
#include "frame/library.h"

#include <unistd.h>

#include <new>
#include <string>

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
  return VAR_OK;
}

Library::~Library() {
  if (feed_.has_value()) StopChangeFeed();
}
