// companions.cpp: loading and unloading the configuration, log and
// remote-call libraries, and resolving their functions by name.
#include "frame/companions.h"

// Fills and clears the one global table through which the rest of the program calls its optional
// libraries. Each Bind function passes its entry's handle to LoadFresh and, only after a fresh
// load, has Resolve fill the function slots. Each Unbind function frees the handle and then resets
// the whole entry, so a later start can bind again. The remote-call library must be stopped
// between the two, while its code is still loaded.
Companions companions;

namespace {

const char kConfigLibraryFile[] = "ardeno.dll";
const char kLogLibraryFile[] = "lumbra.dll";
const char kRemoteLibraryFile[] = "quillo.dll";
const char kPageLibraryFile[] = "varpage.dll";

// True when the library has just been loaded and its functions are to be
// resolved; false when it was bound already or cannot be found.
bool LoadFresh(sys_library &handle, const char *file_name) {
  // A second bind ends here, so one load is matched by one free.
  if (handle != SYS_NO_LIBRARY) return false;
  // The handle is a reference into the table; after a failed load it still equals SYS_NO_LIBRARY,
  // and the next bind tries again.
  handle = sys_LoadLibrary(file_name);
  return handle != SYS_NO_LIBRARY;
}

// Casts the address that halvex answers to the function type of the slot.
template <typename Function>
void Resolve(sys_library handle, const char *name, Function &slot) {
  // The type comes from the slot alone and the cast is unchecked, so name and slot must match.
  slot = reinterpret_cast<Function>(sys_GetProcAddress(handle, name));
}

void Free(sys_library handle) {
  if (handle != SYS_NO_LIBRARY) sys_FreeLibrary(handle);
}

}  // namespace

void BindConfigLibrary() {
  ConfigLibrary &lib = companions.config;
  if (!LoadFresh(lib.handle, kConfigLibraryFile)) return;
  Resolve(lib.handle, "get_sys_cfg", lib.get_sys_cfg);
  Resolve(lib.handle, "modify_sys_cfg", lib.modify_sys_cfg);
}

void BindLogLibrary() {
  LogLibrary &lib = companions.log;
  if (!LoadFresh(lib.handle, kLogLibraryFile)) return;
  Resolve(lib.handle, "traces", lib.traces);
  Resolve(lib.handle, "traces_kept", lib.traces_kept);
  Resolve(lib.handle, "traces_many", lib.traces_many);
}

void BindRemoteLibrary() {
  RemoteLibrary &lib = companions.remote;
  if (!LoadFresh(lib.handle, kRemoteLibraryFile)) return;
  Resolve(lib.handle, "proxy_regist_fun", lib.proxy_regist_fun);
  Resolve(lib.handle, "quillo_register", lib.quillo_register);
  Resolve(lib.handle, "quillo_push_param", lib.quillo_push_param);
  Resolve(lib.handle, "quillo_pop_param", lib.quillo_pop_param);
  Resolve(lib.handle, "quillo_push_string", lib.quillo_push_string);
  Resolve(lib.handle, "quillo_pop_string", lib.quillo_pop_string);
  Resolve(lib.handle, "quillo_stop", lib.quillo_stop);
  Resolve(lib.handle, "quillo_publish", lib.quillo_publish);
  Resolve(lib.handle, "quillo_subscribers", lib.quillo_subscribers);
  Resolve(lib.handle, "quillo_set", lib.quillo_set);
  Resolve(lib.handle, "quillo_defer", lib.quillo_defer);
  Resolve(lib.handle, "quillo_answer", lib.quillo_answer);
  Resolve(lib.handle, "quillo_default_endpoint", lib.quillo_default_endpoint);
  Resolve(lib.handle, "quillo_client_open", lib.quillo_client_open);
  Resolve(lib.handle, "quillo_client_ping", lib.quillo_client_ping);
  Resolve(lib.handle, "quillo_client_close", lib.quillo_client_close);
}

void BindPageLibrary() {
  PageLibrary &lib = companions.page;
  // Library::Page::Start calls this and then tests both addresses, since a failed load leaves them
  // null.
  if (!LoadFresh(lib.handle, kPageLibraryFile)) return;
  Resolve(lib.handle, "varpage_start", lib.varpage_start);
  Resolve(lib.handle, "varpage_stop", lib.varpage_stop);
}

void UnbindConfigLibrary() {
  Free(companions.config.handle);
  // Must follow the free, because it overwrites the handle.
  companions.config = ConfigLibrary{};
}

void UnbindLogLibrary() {
  Free(companions.log.handle);
  companions.log = LogLibrary{};
}

void UnbindRemoteLibrary() {
  Free(companions.remote.handle);
  companions.remote = RemoteLibrary{};
}

void UnbindPageLibrary() {
  // Does nothing when the page was refused before its library was bound.
  Free(companions.page.handle);
  companions.page = PageLibrary{};
}

void StopRemoteLibrary() {
  const auto stop = companions.remote.quillo_stop;
  // The library stays bound here; UnbindRemoteLibrary frees it later, once requests have drained.
  if (stop != nullptr) stop();
}
