// journal_replay.cpp: the registry's side of the journal: tying it to the
// file at start-up, applying its records, and the saves it asks for.
//
// A record is applied as the change it records, by id: a write sets the
// value; a creation or an update makes the record what it was after the
// change, and the value what it was then. Records from before the
// checkpoint may be applied again over a file that already holds them (a
// save's listing overlaps the records it carries over); as each record
// holds the whole new state of what it changed, applying it again changes
// nothing that a later record does not set once more. A record whose name
// is taken by another variable at that point is passed over: a later record
// of the same sequence renames one of them.
#include <cstring>

#include "manage/var_manage.h"
#include "platform/mutex.h"

namespace {

void TerminateField(char *field, size_t size) {
  if (memchr(field, '\0', size) == nullptr) field[size - 1] = '\0';
}

}  // namespace

void CVarManage::OpenJournal(const std::string &durability) {
  char file_path[sizeof path];
  CopyPath(file_path);
  if (file_path[0] == '\0') return;
  JournalSettings settings = JournalSettings::FromConfiguration();
  if (!durability.empty()) ParseDurability(durability.c_str(), &settings.durability);
  bool applied;
  {
    MutexLock hold(dataLock);
    const Checkpoint *read = readWhole_.has_value() ? &*readWhole_ : nullptr;
    applied = journal.Open(file_path, EmptyFileCheckpoint(), read, settings,
                           [this](const JournalRecord &record)
                               NO_THREAD_SAFETY_ANALYSIS { ApplyJournalRecord(record); });
    readWhole_.reset();
    if (applied) SettleAfterJournal();
  }
  if (journal.appending()) changes.Record(&journal);
  // What the journal gave is folded into a new checkpoint at once, so that
  // the journal starts short again.
  if (applied) SaveCheckpoint();
  journal.Start([this] { SaveCheckpoint(); });
}

void CVarManage::ApplyJournalRecord(const JournalRecord &record) {
  cpvar *cell = FindById(record.id);
  if (record.kind == RecordKind::kWrite) {
    if (cell != nullptr) cell->Restore(record.value);
    return;
  }
  var_info info = record.info;
  info.id = record.id;
  TerminateField(info.name, sizeof info.name);
  TerminateField(info.desc, sizeof info.desc);
  TerminateField(info.initval, sizeof info.initval);
  if (cell != nullptr) {
    ApplyRecordToCell(cell, info, record.value);
    return;
  }
  if (info.id == 0 || FindByName(info.name) != nullptr) return;
  cell = NewCell();
  if (cell == nullptr) return;
  if (!cell->info.Assign(info) || cell->SetFirst(record.value) != VAR_OK || !Admit(cell))
    DeleteCell(cell);
}

// As UpdateVar changes a record: the texts up to their terminators, the
// flag, and the name only where no other variable holds it.
void CVarManage::ApplyRecordToCell(cpvar *cell, const var_info &info, const char *value) {
  CellRecord &own = cell->info;
  if (strcmp(info.name, own.name) != 0) {
    if (FindByName(info.name) != nullptr || !byName.Rename(cell, own.name, info.name)) return;
    comm_strcpy(own.name, info.name, 0);
  }
  if (!own.SetInitval(info.initval)) return;
  cell->set_persist(info.persist);
  comm_strcpy(own.desc, info.desc, 0);
  cell->Restore(value);
}

void CVarManage::SettleAfterJournal() {
  for (cpvar *cell : cells_) {
    if (cell->persistent()) {
      char text[VAR_TEXT_SIZE];
      cell->gets(text);
      cell->info.SetInitval(text);
    } else {
      cell->Restore(cell->info.initval());
    }
  }
  dirty.store(true);
}

void CVarManage::SaveCheckpoint() {
  dirty.store(true);
  SaveIfDirty();
}

int32_t CVarManage::SyncChanges() {
  if (!journal.appending()) return SaveIfDirty();
  return journal.Sync() ? VAR_OK : VAR_ERR_FILE;
}
