// var_manage.h: CVarManage, the registry: the one object in the process that
// owns every variable.
//
// It keeps each variable's cell in two indices, by id and by name, creates
// variables and gives them ids, describes and lists them, finds them for the
// access functions and the remote handlers, and reads and writes the variable
// file. Two recursive locks: dataLock guards both indices, every cell's record
// and the registry's own use of the dirty mark; valueLock, one for all cells,
// guards the values. The order is always dataLock, then valueLock.
#ifndef VAR_MANAGE_VAR_MANAGE_H_
#define VAR_MANAGE_VAR_MANAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "halvex.h"
#include "model/cpvar.h"
#include "var.h"

class CVarManage {
 public:
  // The process-wide registry, made on first use. Null only when memory ran
  // out while it was made.
  static CVarManage *Instance();
  // Deletes the registry through its destructor, and only then forgets it:
  // the save inside the destructor reaches cells that look the registry up.
  static void DestroyInstance();

  virtual ~CVarManage();

  int32_t CreateVar(var_info *record);
  int32_t UpdateVar(const var_info *record);
  int32_t GetVarInfo(int32_t id, var_info *record);
  // The number of variables; with an array, which must have room for all of
  // them, also their records in ascending id order.
  int32_t GetVarList(var_info *records);
  cpvar *FindVar(const char *name);
  cpvar *FindVarById(int32_t id);
  // Saves if dirty, then deletes every variable. Shut-down only.
  void ClearVars();

  // The variable file.
  void ResolvePath();
  int32_t SetPath(const char *path_text);
  int32_t ReadCfg();
  // Writes the file if dirty; a failed save leaves the mark set so that the
  // next save tries again. The caller holds dataLock or takes it here.
  int32_t SaveIfDirty();

  sys_lock dataLock;
  sys_lock valueLock;
  std::atomic<bool> dirty;
  char path[VAR_TEXT_SIZE];  // guarded by dataLock

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  CVarManage();
  bool Usable() const { return dataLock != nullptr && valueLock != nullptr; }

  int32_t SaveCfg();
  int32_t ListRecords(var_info *records, bool refresh);
  bool NextId(int32_t *id) const;
  bool Admit(cpvar *cell);

  std::map<int32_t, cpvar *> byId;  // guarded by dataLock
  std::unordered_map<std::string, cpvar *, NameHash, std::equal_to<>> byName;  // guarded by dataLock
};

#endif  // VAR_MANAGE_VAR_MANAGE_H_
