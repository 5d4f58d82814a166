// update_var.cpp: changing an existing variable's record.
//
// An update names the variable by id and changes its name, description,
// initial-value text and persistence flag, never its id, value or lock flag.
// A rename keeps the cell, so ids and handles stay valid; the name index
// moves its entry in one atomic step, so a lookup on another thread finds the
// cell under exactly one of its two names.
#include <cstring>

#include "manage/messages.h"
#include "manage/record_check.h"
#include "manage/var_manage.h"
#include "platform/mutex.h"

int32_t CVarManage::UpdateVar(const var_info *record) {
  const int32_t checked = CheckRecord(record);
  if (checked != VAR_OK) return checked;

  MutexLock hold(dataLock);
  cpvar *cell = FindById(record->id);
  if (cell == nullptr) return VAR_ERR_NOT_FOUND;
  if (cell->islock()) return VAR_ERR_LOCKED;

  CellRecord &info = cell->info;
  Inform("modify var %s(%s):%s --> %s(%s):%s", info.name, info.desc, info.initval(), record->name,
         record->desc, record->initval);

  const bool renamed = strcmp(record->name, info.name) != 0;
  if (renamed && FindByName(record->name) != nullptr) {
    Report(&kUpdateNameExists, record->name);
    return VAR_ERR_NAME_EXISTS;
  }
  // Up to and including the terminators: the bytes behind them stay. The
  // initial value's storage may have to grow, the one step that can fail,
  // so it comes before any change.
  if (!info.SetInitval(record->initval)) return VAR_ERR_PARAM;
  if (renamed) {
    // A rename needs no memory; it fails only for a cell not under its name.
    if (!byName.Rename(cell, info.name, record->name)) return VAR_ERR_PARAM;
  }

  dirty.store(true);
  cell->set_persist(record->persist);
  comm_strcpy(info.desc, record->desc, 0);
  cell->AnnounceUpdate(record->name);
  return VAR_OK;
}
