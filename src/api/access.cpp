// access.cpp: the exported functions that reach variables by name or by id.
//
// Each tests the initialised flag, looks the variable up in the registry's
// lock-free indices and passes through the checked door (checked_access.h)
// to one call of its cell, which guards its own value. The answers for a library that is down and
// for a missing variable differ between functions and are part of the interface. A null name finds
// no variable.
#include "frame/library_state.h"
#include "manage/checked_access.h"
#include "manage/var_manage.h"
#include "var.h"

namespace {

CVarManage *Registry() { return CVarManage::Instance(); }

cpvar *ByName(const char *name) { return Registry()->FindVar(name); }

cpvar *ById(int32_t id) { return Registry()->FindVarById(id); }

}  // namespace

int32_t create_var(var_info *info) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return Registry()->CreateVar(info);
}

int32_t update_var(var_info *info) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return Registry()->UpdateVar(info);
}

int32_t get_var_list(var_info *list) {
  if (!IsInitialised()) return 0;
  return Registry()->GetVarList(list);
}

int32_t get_var_list_capped(var_info *list, int32_t capacity) {
  if (!IsInitialised()) return 0;
  return Registry()->GetVarListCapped(list, capacity);
}

int32_t get_var_info(int32_t id, var_info *info) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return Registry()->GetVarInfo(id, info);
}

int32_t get_var_id(const char *name) {
  if (!IsInitialised()) return 0;
  cpvar *cell = ByName(name);
  return cell != nullptr ? cell->info.id : 0;
}

int32_t get_var(const char *name, char *buffer) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return ReadChecked(ByName(name), buffer);
}

int32_t get_int_var(const char *name) {
  if (!IsInitialised()) return 0;
  cpvar *cell = ByName(name);
  return cell != nullptr ? cell->geti() : VAR_ERR_NOT_FOUND;
}

double get_double_var(const char *name) {
  if (!IsInitialised()) return 0.0;
  cpvar *cell = ByName(name);
  return cell != nullptr ? cell->getd() : 0.0;
}

int32_t set_var(const char *name, const char *text) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WriteChecked(ByName(name), text);
}

int32_t set_int_var(const char *name, int32_t value) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WriteChecked(ByName(name), value);
}

int32_t set_double_var(const char *name, double value) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WriteChecked(ByName(name), value);
}

int32_t wait_int_var(const char *name, int32_t expected) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WaitChecked(ByName(name), expected);
}

int32_t getd_var(int32_t id, char *buffer) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  if (buffer == nullptr) return VAR_ERR_PARAM;
  return ReadChecked(ById(id), buffer);
}

int32_t getd_int_var(int32_t id) {
  if (!IsInitialised()) return 0;
  cpvar *cell = ById(id);
  return cell != nullptr ? cell->geti() : 0;
}

double getd_double_var(int32_t id) {
  if (!IsInitialised()) return 0.0;
  cpvar *cell = ById(id);
  return cell != nullptr ? cell->getd() : static_cast<double>(VAR_ERR_NOT_FOUND);
}

int32_t setd_var(int32_t id, const char *text) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WriteChecked(ById(id), text);
}

int32_t setd_int_var(int32_t id, int32_t value) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WriteChecked(ById(id), value);
}

int32_t setd_double_var(int32_t id, double value) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WriteChecked(ById(id), value);
}

int32_t waitd_int_var(int32_t id, int32_t expected) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return WaitChecked(ById(id), expected);
}

ipvar *get_ipvar(int32_t id) {
  if (!IsInitialised()) return nullptr;
  return ById(id);
}

ipvar *get_ipvars(const char *name) {
  if (!IsInitialised()) return nullptr;
  return ByName(name);
}
