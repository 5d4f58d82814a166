// sync.cpp: var_sync, and the wait of a remote write under "always".
#include "journal/sync.h"

#include "frame/library_state.h"
#include "manage/var_manage.h"
#include "var.h"

// Forwards durability questions and waits to the registry singleton; without a registry, a remote
// write has nothing to wait for.
bool WriteAwaitsDisk() {
  CVarManage *registry = CVarManage::Instance();
  return registry != nullptr && registry->SyncsRemoteWrites() && registry->ChangesAwaitDisk();
}

// Whatever code SyncChanges fails with becomes VAR_ERR_FILE.
int AnswerWhenDurable() {
  CVarManage *registry = CVarManage::Instance();
  if (registry == nullptr || !registry->SyncsRemoteWrites()) return 0;
  return registry->SyncChanges() == VAR_OK ? 0 : VAR_ERR_FILE;
}

bool AnswerLaterWhenDurable(DurableWaiter *waiter) {
  CVarManage *registry = CVarManage::Instance();
  return registry != nullptr && registry->SyncChangesLater(waiter);
}

// Syncs whatever SyncsRemoteWrites says and returns SyncChanges' own code; the check comes first
// because Instance() is dereferenced untested.
int32_t var_sync(void) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return CVarManage::Instance()->SyncChanges();
}
