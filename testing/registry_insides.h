// registry_insides.h: the tests' hands on the registry's private marks, to
// set up a state (clean, dirty, heard) without the work that makes it.
#ifndef TESTING_REGISTRY_INSIDES_H_
#define TESTING_REGISTRY_INSIDES_H_

#include <optional>
#include <string>

#include "manage/var_manage.h"

struct RegistryInsides {
  static void SetDirty(CVarManage *registry, bool dirty) { registry->dirty.store(dirty); }
  static void Listen(CVarManage *registry, ChangeListener *listener) {
    registry->changes.Listen(listener);
  }
  static ChangeListener *Listener(CVarManage *registry) { return registry->changes.listener(); }
  // Resolves the path as a plain start does.
  static void ResolvePath(CVarManage *registry) {
    char path[VAR_TEXT_SIZE];
    CVarManage::ResolvePath(nullptr, path);
    registry->UsePath(path);
  }
  // The length and digest the reader kept of a file it read whole.
  static std::optional<Checkpoint> ReadWhole(CVarManage *registry) {
    MutexLock hold(registry->dataLock);
    return registry->readWhole_;
  }
  static std::string Path(CVarManage *registry) {
    char path[VAR_TEXT_SIZE];
    registry->CopyPath(path);
    return path;
  }
};

#endif  // TESTING_REGISTRY_INSIDES_H_
