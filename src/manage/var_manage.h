// var_manage.h: CVarManage, the registry: the one object in the process that
// owns every variable.
//
// It keeps each variable's cell in two indices, by id and by name, creates
// variables and gives them ids, describes and lists them, finds them for the
// access functions and the remote handlers, and reads and writes the variable
// file. Lookups take no lock: the indices are read lock-free, and each cell
// guards its own value. dataLock, a plain mutex, serialises everything that
// changes the registry (creating, updating, reading the file, choosing who
// hears its changes) and guards every cell's record, the list of cells and
// the path. A cell never takes dataLock. saveLock lets one save run at a
// time, from its listing to its rename; it is taken before dataLock. Both
// locks, the dirty mark and the change signal are the registry's own: no
// other code takes or touches them.
#ifndef VAR_MANAGE_VAR_MANAGE_H_
#define VAR_MANAGE_VAR_MANAGE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame/trace.h"
#include "halvex.h"
#include "journal/journal.h"
#include "manage/cell_index.h"
#include "manage/file_damage.h"
#include "model/change_signal.h"
#include "model/cpvar.h"
#include "model/slab.h"
#include "platform/memory_prefault.h"
#include "platform/mutex.h"
#include "platform/recursive_lock.h"
#include "platform/thread_annotations.h"
#include "var.h"

class CVarManage {
 public:
  // Makes the process-wide registry at start-up. Null when memory ran out.
  static CVarManage *Create();
  // The registry, or null while the library is down. Never makes one.
  static CVarManage *Instance();
  // Deletes the registry through its destructor, and only then forgets it.
  static void DestroyInstance();

  virtual ~CVarManage();

  int32_t CreateVar(var_info *record);
  int32_t UpdateVar(const var_info *record);
  int32_t GetVarInfo(int32_t id, var_info *record);
  // The number of variables; with an array, which must have room for all of
  // them, also their records in ascending id order.
  int32_t GetVarList(var_info *records);
  // The number of variables; their records too when they fit in capacity.
  int32_t GetVarListCapped(var_info *records, int32_t capacity);
  // The count and the records of every variable from one state of the
  // registry. VAR_ERR_PARAM when memory ran out, leaving *records empty.
  int32_t ListAllRecords(std::vector<var_info> *records);
  // For snapshots: up to limit cells with ids above after, in ascending id
  // order, each with its name and persistence flag as they stand now.
  struct CellEntry {
    cpvar *cell;
    int32_t id;
    int32_t persist;
    char name[VAR_NAME_SIZE];
  };
  void ListCells(int32_t after, size_t limit, std::vector<CellEntry> *out);
  cpvar *FindVar(const char *name);
  cpvar *FindVarById(int32_t id);
  // Saves if dirty, then deletes every variable. Shut-down only.
  void ClearVars();

  // Who hears the registry's changes (the change feed), chosen within one
  // hold of dataLock together with `step`, so that no creation, update or
  // rename falls between what step reads and the first change heard.
  // AddListener hands step every cell when nobody listened yet (a first
  // listener needs their names) and nothing otherwise, then lets `listener`
  // hear every change. RemoveListener silences the signal when step answers
  // true. Neither step may call the registry.
  void AddListener(ChangeListener *listener,
                   const std::function<void(const std::vector<CellEntry> &)> &step);
  void RemoveListener(const std::function<bool()> &step);

  // The variable file.
  // Where it lies, into a buffer of VAR_TEXT_SIZE: the configuration's path,
  // or data/var.dat under workdir (the current directory when null). The
  // one rule of it; see var_file.cpp.
  static void ResolvePath(const char *workdir, char *path);
  // The path a start resolved, before the file is read.
  void UsePath(const char *resolved);
  int32_t SetPath(const char *path_text);
  // Copies the path, terminator included, into a buffer of VAR_TEXT_SIZE.
  void CopyPath(char *buffer);
  // Reads the variable file at start-up.
  int32_t ReadVariableFile();
  // Before the first read on a fresh data directory: writes the empty
  // registry when nothing is at the path.
  int32_t WriteFileIfMissing();
  // Writes the variable file if dirty; a failed save leaves the mark set so
  // that the next save tries again. The caller must not hold dataLock:
  // lookups and changes go on while the new file is flushed and renamed.
  int32_t SaveIfDirty();
  // Whether a change waits for the next save.
  bool IsDirty() const { return dirty.load(); }

  // The journal beside the file (journal/journal.h). Start-up ties it to
  // the file just read and applies its records; SaveCheckpoint saves
  // whether or not the registry is dirty; SyncChanges waits until every
  // change made before it is durable (var_sync); SyncsRemoteWrites says
  // whether a remote write waits for it before its answer.
  // A durability text that is not empty takes the configuration's place.
  void OpenJournal(const std::string &durability);
  void SaveCheckpoint();
  int32_t SyncChanges();
  bool SyncsRemoteWrites() const { return journal.always(); }
  // With "always": whether a change is not on disk yet; and the journal's
  // commit thread telling `waiter` once it is (false: it cannot).
  bool ChangesAwaitDisk() const { return !journal.AllDurable(); }
  bool SyncChangesLater(DurableWaiter *waiter) { return journal.WhenDurable(waiter); }

 private:
  friend struct RegistryInsides;  // the tests' view of the marks

  CVarManage();
  bool Usable() const { return saveLock.created(); }

  // A new cell, every field zero, tied to this registry's dirty mark and
  // change signal. Null when memory ran out.
  cpvar *NewCell() REQUIRES(dataLock);
  // Gives back a cell of NewCell that never entered the registry, or one
  // that leaves it at shut-down.
  void DeleteCell(cpvar *cell) REQUIRES(dataLock);
  int32_t WriteVariableFile() REQUIRES(saveLock);
  bool WriteRecords(sys_file *file, FileDigest *digest);
  bool KeepDamagedFile(const char *file_path, const FileDamage &damage);
  void RemoveStaleTemporaries(const char *file_path);
  // A record as the reader took it from the file: the record (the bytes
  // the file held of it, the rest zero), how many bytes the file held,
  // whether a text had to be cut at the end of its field (the record is
  // then the cut copy beside), and the key of its name once cut.
  // A record read, as it lay or, when a text had to be cut at the end of
  // its field, a copy so cut; see var_file.cpp.
  struct ReadRecord {
    const var_info *info;
    int32_t got;
    bool cut;
    NameIndex::Name name;
  };
  // One record of the file being read; see var_file.cpp.
  bool TakeRecord(const ReadRecord &record, int32_t index, int32_t count, const char *file_path,
                  int64_t *offset, TraceBatch *lines) REQUIRES(dataLock);
  int32_t Count() const REQUIRES(dataLock) { return static_cast<int32_t>(cells_.size()); }
  // Copies the records of the variables at positions [first, first + count)
  // of the ascending id order, at most to the last one, and answers the
  // number of variables. With refresh, every persistent variable's initval is
  // first rewritten from its current value, in the registry's own record.
  int32_t ListRecords(var_info *records, bool refresh, int32_t first = 0, int32_t count = INT32_MAX)
      REQUIRES(dataLock);
  cpvar *FindByName(const char *name) const { return byName.Find(name); }
  cpvar *FindById(int32_t id) const { return byId.Find(id); }
  bool NextId(int32_t *id) const REQUIRES(dataLock);
  // Makes room for one more cell in both indices and the list, so that the
  // Admit that follows cannot fail.
  bool ReserveRoom() REQUIRES(dataLock);
  // Sizes the indices and the list once for the records of a file being
  // read, as far as the bytes left in it can hold them; answers for how
  // many records, 0 when it made no room.
  size_t PresizeForRecords(int32_t count, int64_t bytes_left) REQUIRES(dataLock);
  // The room that PresizeForRecords made for cells, name entries and the
  // list, each in the order records fill it.
  std::vector<MemoryPrefault::Range> ReservedRoom() const REQUIRES(dataLock);
  // Enters a cell into both indices, or into neither when memory runs out.
  bool Admit(cpvar *cell) REQUIRES(dataLock);
  bool Admit(cpvar *cell, const NameIndex::Name &name) REQUIRES(dataLock);
  void SortById() REQUIRES(dataLock);
  void ListCellsHeld(int32_t after, size_t limit, std::vector<CellEntry> *out) REQUIRES(dataLock);
  // Start-up: one record of the journal, applied as the change it records.
  void ApplyJournalRecord(const JournalRecord &record) REQUIRES(dataLock);
  void ApplyRecordToCell(cpvar *cell, const var_info &info, const char *value) REQUIRES(dataLock);
  // After the records: each variable's value and initval as a restart from
  // a file saved at that moment would give them.
  void SettleAfterJournal() REQUIRES(dataLock);
  // The length and digest of the variable file of an empty registry.
  static Checkpoint EmptyFileCheckpoint();

  RecursiveLock saveLock;
  Mutex dataLock;
  // Set by every change that the next save must write; see var_file.cpp.
  std::atomic<bool> dirty;
  char path[VAR_TEXT_SIZE] GUARDED_BY(dataLock);
  // Announces every change of a variable; see change_signal.h.
  ChangeSignal changes;
  Journal journal;
  // Read without a lock; changed only under dataLock.
  IdIndex byId;
  NameIndex byName;
  // The memory of every cell.
  Slab<cpvar> cellSlab_ GUARDED_BY(dataLock);
  // Every cell, owned here; in ascending id order whenever cellsSorted_.
  std::vector<cpvar *> cells_ GUARDED_BY(dataLock);
  bool cellsSorted_ GUARDED_BY(dataLock);
  int32_t largestId_ GUARDED_BY(dataLock);
  // What the reader found wrong with the file it read, kept until a save to
  // that path has put the original aside; nothing when it was read whole.
  FileDamage readDamage GUARDED_BY(dataLock);
  // The length and digest of the variable file, when start-up read it
  // whole, for the journal to tie itself to.
  std::optional<Checkpoint> readWhole_ GUARDED_BY(dataLock);
};

#endif  // VAR_MANAGE_VAR_MANAGE_H_
