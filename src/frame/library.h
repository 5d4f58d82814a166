// library.h: the running library, one object from var_init (or var_start)
// to var_deinit, owning every part it starts.
//
// Each part starts when it is made and stops when it goes, and the parts are
// members declared in start-up order, so that their destruction is the
// shut-down order: the page stops serving, the publisher stops pushing,
// periodic saves stop, the
// remote-call library stops serving and the requests in flight drain, the
// remote side's lease on the feed ends, the registry saves and goes, the data
// directory's lock is let go, then the change feed ends and the companion
// libraries are unbound. The one step that comes before all of them, waking
// the requests that wait for changes, is the destructor's body.
#ifndef VAR_FRAME_LIBRARY_H_
#define VAR_FRAME_LIBRARY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame/periodic_save.h"
#include "frame/start_options.h"
#include "platform/directory_lock.h"

class CVarManage;

class Library {
 public:
  // Starts every part in order. On failure answers null, with the result
  // code in *result and what stood in the way in *problem, and nothing runs.
  static std::unique_ptr<Library> Start(const var_options &options, int32_t *result,
                                        std::string *problem);
  ~Library();
  Library(const Library &) = delete;
  Library &operator=(const Library &) = delete;

 private:
  Library() = default;
  int32_t StartParts(const var_options &options, std::string *problem);

  struct Companions {
    Companions();
    ~Companions();
  };
  struct Feed {
    Feed();
    ~Feed();
  };
  // The transport's options, handed to the remote-call library before it
  // serves and forgotten at the stop.
  struct TransportSettings {
    explicit TransportSettings(const var_options &options);
    ~TransportSettings();
    bool taken = true;
  };
  struct Registry {
    Registry();
    ~Registry();
    CVarManage *registry;
  };
  // The remote side's lease on the feed (remote_lease.h).
  struct RemoteFollowing {
    RemoteFollowing();
    ~RemoteFollowing();
  };
  // Serves the procedures; at the stop, no request is left running.
  struct RemoteService {
    RemoteService();
    ~RemoteService();
    bool serving;  // false when the remote-call library cannot serve
  };
  struct Publisher {
    Publisher();
    ~Publisher();
  };
  // The live page, served by the page library once the rest is up, when the
  // options ask for it; at the stop it waits for every visitor's handler.
  struct Page {
    // Not "= default" with an initialised member: clang cannot construct a
    // nested class like that by default inside std::optional.
    Page() : serving(false) {}
    ~Page();
    Page(const Page &) = delete;
    Page &operator=(const Page &) = delete;
    int32_t Start(const var_options &options, std::string *problem);
    bool serving;
  };

  std::optional<Companions> companions_;
  std::optional<Feed> feed_;
  std::optional<DirectoryLock> directoryLock_;
  std::optional<TransportSettings> transport_;
  std::optional<Registry> registry_;
  std::optional<RemoteFollowing> remoteFollowing_;
  std::optional<RemoteService> remote_;
  std::optional<PeriodicSave> periodicSave_;
  std::optional<Publisher> publisher_;
  std::optional<Page> page_;
};

// The port the page listens on; 0 when none is served (var_page_port).
int32_t ServedPagePort();

#endif  // VAR_FRAME_LIBRARY_H_
