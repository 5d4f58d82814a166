// lifecycle.cpp: var_init, var_deinit, var_save and var_load.
//
// Loading the shared library starts nothing and unloading it saves nothing:
// the host brings the library up with var_init and down with var_deinit,
// while no other call of its own runs. Shut-down undoes start-up in reverse:
// requests waiting for changes are woken, the feed's publisher stops
// pushing, the remote-call library stops
// serving, the registry saves and goes, then the change feed, and only then
// are the companion libraries unbound.
#include "feed/feed_publisher.h"
#include "feed/feed_setup.h"
#include "frame/companions.h"
#include "frame/library_state.h"
#include "manage/var_manage.h"
#include "remote/handlers.h"
#include "var.h"

// The registry exists before the flag is set. The handlers are registered
// before the file is read; a request arriving meanwhile waits at the gate
// until the start is complete.
int32_t var_init(void) {
  if (IsInitialised()) return VAR_OK;
  CVarManage *registry = CVarManage::Create();
  // Out of memory: the library stays down and every call says so.
  if (registry == nullptr) return VAR_OK;
  MarkStarting();
  BindConfigLibrary();
  BindLogLibrary();
  BindRemoteLibrary();
  StartChangeFeed();
  registry->ResolvePath();
  RegisterRemoteHandlers();
  registry->ReadVariableFile();
  registry->OpenJournal();
  StartFeedPublisher();
  FinishStart();
  return VAR_OK;
}

// Remote requests already past their flag test finish before the registry
// goes; the ones after it are answered as not initialised. The save inside
// the registry's destruction still reaches the log.
int32_t var_deinit(void) {
  if (!MarkDeinitialised()) return VAR_OK;
  StopChangeFeed();
  StopFeedPublisher();
  StopRemoteLibrary();
  DrainRequests();
  StopRemoteFollowing();
  CVarManage::DestroyInstance();
  FinishChangeFeed();
  UnbindLogLibrary();
  UnbindConfigLibrary();
  UnbindRemoteLibrary();
  return VAR_OK;
}

int32_t var_save(void) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return CVarManage::Instance()->SaveIfDirty();
}

int32_t var_load(const char *path) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return CVarManage::Instance()->SetPath(path);
}
