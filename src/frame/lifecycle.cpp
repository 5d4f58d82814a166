// lifecycle.cpp: var_init, var_deinit, var_save and var_load.
//
// Loading the shared library starts nothing and unloading it saves nothing:
// the host brings the library up with var_init and down with var_deinit,
// while no other call of its own runs.
#include "feed/feed_setup.h"
#include "frame/companions.h"
#include "frame/library_state.h"
#include "manage/var_manage.h"
#include "remote/handlers.h"
#include "var.h"

// The order matters: the handlers are registered before the file is read, so
// a request arriving meanwhile waits on the data lock the reader holds.
int32_t var_init(void) {
  if (!MarkInitialised()) return VAR_OK;
  CVarManage *registry = CVarManage::Instance();
  if (registry == nullptr) {
    // Out of memory: the library stays down and every call says so.
    MarkDeinitialised();
    return VAR_OK;
  }
  BindConfigLibrary();
  BindLogLibrary();
  BindRemoteLibrary();
  StartChangeFeed();
  registry->ResolvePath();
  RegisterRemoteHandlers();
  registry->ReadCfg();
  return VAR_OK;
}

// Remote requests already past their flag test finish before the registry
// goes; the ones after it are answered as not initialised.
int32_t var_deinit(void) {
  if (!MarkDeinitialised()) return VAR_OK;
  StopChangeFeed();
  DrainRequests();
  CVarManage::DestroyInstance();
  FinishChangeFeed();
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
