// var_manage.cpp: the registry's life, creation, description, listing and
// lookups.
//
// Lookups go through the indices and hold dataLock for the lookup alone, so
// the value work that follows contends only for valueLock. Ids come from the
// ordered id index, whose last entry is the largest id.
#include "manage/var_manage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "frame/companions.h"
#include "manage/messages.h"
#include "manage/record_check.h"
#include "platform/scoped_lock.h"

namespace {

// Created variables get ids above this, whatever the file held.
constexpr int32_t kIdFloor = 100;

std::atomic<CVarManage *> instance{nullptr};

}  // namespace

CVarManage *CVarManage::Instance() {
  CVarManage *registry = instance.load();
  if (registry != nullptr) return registry;
  registry = new (std::nothrow) CVarManage;
  if (registry != nullptr && !registry->Usable()) {
    delete registry;
    registry = nullptr;
  }
  instance.store(registry);
  return registry;
}

void CVarManage::DestroyInstance() {
  delete instance.load();
  instance.store(nullptr);
}

CVarManage::CVarManage() : dirty(false), path{} {
  saveLock.Create();
  dataLock.Create();
  valueLock.Create();
}

CVarManage::~CVarManage() {
  if (Usable()) ClearVars();
  UnbindLogLibrary();
  UnbindConfigLibrary();
  UnbindRemoteLibrary();
  saveLock.Delete();
  dataLock.Delete();
  valueLock.Delete();
}

bool CVarManage::NextId(int32_t *id) const {
  const int32_t largest = byId.empty() ? kIdFloor : std::max(kIdFloor, byId.rbegin()->first);
  if (largest == INT32_MAX) return false;
  *id = largest + 1;
  return true;
}

// Enters a cell into both indices, or into neither when memory runs out.
bool CVarManage::Admit(cpvar *cell) {
  const int32_t id = cell->info.id;
  try {
    byId.emplace(id, cell);
    byName.emplace(cell->info.name, cell);
    return true;
  } catch (const std::bad_alloc &) {
    byId.erase(id);
    return false;
  }
}

int32_t CVarManage::CreateVar(var_info *record) {
  const int32_t checked = CheckRecord(record);
  if (checked != VAR_OK) return checked;

  ScopedLock hold(dataLock);
  if (FindByName(record->name) != nullptr) return VAR_ERR_NAME_EXISTS;
  int32_t id;
  if (!NextId(&id)) return VAR_ERR_PARAM;
  cpvar *cell = new (std::nothrow) cpvar;
  if (cell == nullptr) return VAR_ERR_PARAM;

  dirty.store(true);
  cell->info = *record;
  cell->info.id = id;
  cell->sets(cell->info.initval);
  if (!Admit(cell)) {
    delete cell;
    return VAR_ERR_PARAM;
  }
  record->id = id;
  Inform("create var name:%s desc:%s val:%s.", record->name, record->desc, record->initval);
  return VAR_OK;
}

int32_t CVarManage::GetVarInfo(int32_t id, var_info *record) {
  ScopedLock hold(dataLock);
  const auto found = byId.find(id);
  if (found == byId.end()) return VAR_ERR_NOT_FOUND;
  if (record != nullptr) *record = found->second->info;
  return VAR_OK;
}

int32_t CVarManage::GetVarList(var_info *records) {
  ScopedLock hold(dataLock);
  return GetVarListLocked(records);
}

int32_t CVarManage::GetVarListLocked(var_info *records) { return ListRecords(records, dirty.load()); }

// With refresh, every persistent variable's initval is first rewritten from
// its current value, in the registry's own record: that is how a value
// outlives a restart.
int32_t CVarManage::ListRecords(var_info *records, bool refresh) {
  const int32_t count = static_cast<int32_t>(byId.size());
  if (records == nullptr) return count;
  var_info *next = records;
  for (const auto &[id, cell] : byId) {
    if (refresh && cell->persistent()) cell->gets(cell->info.initval);
    *next++ = cell->info;
  }
  // The id index is ordered, so the records already stand in ascending id
  // order; no sort is needed.
  return count;
}

cpvar *CVarManage::FindVar(const char *name) {
  if (name == nullptr) return nullptr;
  ScopedLock hold(dataLock);
  return FindByName(name);
}

cpvar *CVarManage::FindByName(std::string_view name) {
  const auto found = byName.find(name);
  return found == byName.end() ? nullptr : found->second;
}

cpvar *CVarManage::FindVarById(int32_t id) {
  ScopedLock hold(dataLock);
  const auto found = byId.find(id);
  return found == byId.end() ? nullptr : found->second;
}

void CVarManage::ClearVars() {
  SaveIfDirty();
  ScopedLock hold(dataLock);
  for (const auto &[id, cell] : byId) delete cell;
  byId.clear();
  byName.clear();
}
