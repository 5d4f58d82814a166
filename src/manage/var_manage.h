// var_manage.h: CVarManage, the registry: the one object in the process that
// owns every variable.
//
// It keeps each variable's cell in two indices, by id and by name, creates
// variables and gives them ids, describes and lists them, finds them for the
// access functions and the remote handlers, and reads and writes the variable
// file. Three recursive locks: saveLock lets one save run at a time, from its
// listing to its rename; dataLock guards both indices, every cell's record
// and the registry's own use of the dirty mark; valueLock, one for all cells,
// guards the values. The order is always saveLock, dataLock, valueLock.
#ifndef VAR_MANAGE_VAR_MANAGE_H_
#define VAR_MANAGE_VAR_MANAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/cpvar.h"
#include "halvex.h"
#include "manage/file_damage.h"
#include "platform/recursive_lock.h"
#include "platform/thread_annotations.h"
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
  // The same, for a caller that holds dataLock across a count and a listing.
  int32_t GetVarListLocked(var_info *records) REQUIRES(dataLock);
  cpvar *FindVar(const char *name);
  cpvar *FindVarById(int32_t id);
  // Saves if dirty, then deletes every variable. Shut-down only.
  void ClearVars();

  // The variable file.
  void ResolvePath();
  int32_t SetPath(const char *path_text);
  int32_t ReadCfg();
  // Writes the file if dirty; a failed save leaves the mark set so that the
  // next save tries again. The caller must not hold dataLock: lookups go on
  // while the new file is flushed and renamed.
  int32_t SaveIfDirty();

  RecursiveLock saveLock;
  RecursiveLock dataLock;
  RecursiveLock valueLock;
  std::atomic<bool> dirty;
  char path[VAR_TEXT_SIZE] GUARDED_BY(dataLock);

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  CVarManage();
  bool Usable() const { return saveLock.created() && dataLock.created() && valueLock.created(); }

  int32_t SaveCfg() REQUIRES(saveLock);
  bool WriteRecords(sys_file *file);
  bool KeepDamagedFile(const char *file_path, const FileDamage &damage);
  void RemoveStaleTemporaries(const char *file_path);
  int32_t ListRecords(var_info *records, bool refresh) REQUIRES(dataLock);
  cpvar *FindByName(std::string_view name) REQUIRES(dataLock);
  bool NextId(int32_t *id) const REQUIRES(dataLock);
  bool Admit(cpvar *cell) REQUIRES(dataLock);

  std::map<int32_t, cpvar *> byId GUARDED_BY(dataLock);
  std::unordered_map<std::string, cpvar *, NameHash, std::equal_to<>> byName GUARDED_BY(dataLock);
  // What the reader found wrong with the file it read, kept until a save to
  // that path has put the original aside; nothing when it was read whole.
  FileDamage readDamage GUARDED_BY(dataLock);
};

#endif  // VAR_MANAGE_VAR_MANAGE_H_
