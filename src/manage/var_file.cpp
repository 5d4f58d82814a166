// var_file.cpp: where the variable file lies, and reading and writing it.
//
// The file is a version (2011), a count n and n records of 328 bytes, every
// integer little-endian, records in ascending id order. It is read once at
// start-up and replaced whole, atomically, at each save of a dirty registry.
//
// The dirty mark is cleared before the records are listed and set again when
// the save fails: a persistent write that lands while a save runs then keeps
// the mark set and reaches the next save, and a failed save is retried.
//
// A save lists the count and the records within one hold of dataLock,
// straight into the file object's buffer, and gives the lock up before the
// new file is flushed and renamed: lookups wait for the listing, never for
// the disk. saveLock keeps saves from overtaking one another.
//
// A file that the reader could not take in whole is never replaced
// silently: the first save to its path keeps the original aside under a
// name that says so, and tells the log what was wrong and where the copy is.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "frame/companions.h"
#include "halvex_file.h"
#include "manage/chunk_digest.h"
#include "manage/messages.h"
#include "manage/var_manage.h"
#include "platform/file_size.h"
#include "platform/mutex.h"
#include "platform/portable_path.h"
#include "platform/zero_bytes.h"

static_assert(std::endian::native == std::endian::little,
              "the variable file's integers are written as they lie in memory");

namespace {

constexpr int32_t kFileVersion = 2011;
constexpr char kConfigSection[] = "var";
constexpr char kConfigKey[] = "path";
// Appended to the current path; halvex maps each '\' to '/'.
constexpr char kDefaultFileTail[] = "\\data\\var.dat";
constexpr size_t kWhereSize = 64;
// Records listed and written at a time, so that a save of a large registry
// needs no second copy of all its records.
constexpr int32_t kSaveBatch = 4096;
// Records read ahead of their entry at start-up.
constexpr int32_t kReadRun = 32;
// Records from which a file is read with a thread beside that brings the
// room for the records into use. For a few thousand it is not worth it.
constexpr size_t kLargeFileRecords = 16 * 1024;

// A path as the log shows it: as halvex opens it, each '\' read as '/', so
// that a message never names a path of mixed separators.
std::string LoggedPath(const char *path) {
  std::string shown(path);
  std::replace(shown.begin(), shown.end(), '\\', '/');
  return shown;
}

bool FitsPath(const char *text) { return strnlen(text, VAR_TEXT_SIZE) < VAR_TEXT_SIZE; }

// A damaged file may hold a text without a terminator; it is cut at the end
// of its field, so that nothing reads past the record. A terminated field is
// left whole, bytes behind the terminator included.
bool TextEnded(const char *field, size_t size) { return memchr(field, '\0', size) != nullptr; }

// The same for a whole field, a word at a time: a record's texts mostly end
// in their first word or two, and the reader asks this of every record.
template <size_t kSize>
bool FieldEnded(const char (&field)[kSize]) {
  static_assert(kSize % sizeof(uint64_t) == 0, "a text field is whole words");
  for (size_t at = 0; at < kSize; at += sizeof(uint64_t)) {
    uint64_t word;
    memcpy(&word, field + at, sizeof word);
    if (HoldsTerminator(word)) return true;
  }
  return false;
}

bool TextsEnded(const var_info &record) {
  return FieldEnded(record.name) && FieldEnded(record.desc) && FieldEnded(record.initval);
}

void TerminateText(char *field, size_t size) {
  if (!TextEnded(field, size)) field[size - 1] = '\0';
}

void TerminateTexts(var_info *record) {
  TerminateText(record->name, sizeof record->name);
  TerminateText(record->desc, sizeof record->desc);
  TerminateText(record->initval, sizeof record->initval);
}

// The digest names the new file in the journal (journal/journal.h).
bool WriteWhole(sys_file *file, const void *buffer, int32_t length, FileDigest *digest) {
  digest->Add(buffer, static_cast<size_t>(length));
  return file->write(buffer, length) == length;
}

}  // namespace

// A configured path that does not fit the path field gives way to the default
// one; a working directory too long for the default leaves the path empty,
// so that every read and save fails at open with its message instead of
// using a wrong file.
void CVarManage::ResolvePath(const char *workdir, char *path) {
  const auto get_sys_cfg = companions.config.get_sys_cfg;
  const char *configured =
      get_sys_cfg != nullptr ? get_sys_cfg(kConfigSection, kConfigKey) : nullptr;
  if (configured != nullptr) {
    if (FitsPath(configured)) {
      comm_strcpy(path, configured, 0);
      return;
    }
    Report(&kPathTooLong);
  }
  char current[SYS_PATH_SIZE] = {};
  if (workdir == nullptr && sys_GetCurrentPath(current) != 0) {
    path[0] = '\0';
    return;
  }
  const char *base = workdir != nullptr ? workdir : current;
  if (strlen(base) + strlen(kDefaultFileTail) >= VAR_TEXT_SIZE) {
    path[0] = '\0';
    return;
  }
  comm_strcpy(path, base, 0);
  strcat(path, kDefaultFileTail);
}

void CVarManage::UsePath(const char *resolved) {
  MutexLock hold(dataLock);
  comm_strcpy(path, resolved, 0);
}

// The path is copied under dataLock, so that a save on another thread never
// opens a half-written path.
int32_t CVarManage::SetPath(const char *path_text) {
  if (path_text == nullptr || !FitsPath(path_text)) return VAR_ERR_PARAM;
  const auto modify_sys_cfg = companions.config.modify_sys_cfg;
  if (modify_sys_cfg != nullptr) modify_sys_cfg(kConfigSection, kConfigKey, path_text);
  {
    MutexLock hold(dataLock);
    comm_strcpy(path, path_text, 0);
  }
  journal.PathChanged();
  dirty.store(true);
  return VAR_OK;
}

void CVarManage::CopyPath(char *buffer) {
  MutexLock hold(dataLock);
  comm_strcpy(buffer, path, 0);
}

// A save lock that halvex refuses leaves the mark as it is: the save did not
// run, and the next one tries again.
int32_t CVarManage::SaveIfDirty() {
  if (!saveLock.Enter()) {
    Report(&kSaveLockRefused);
    return VAR_ERR_FILE;
  }
  int32_t result = VAR_OK;
  if (dirty.exchange(false)) {
    // Writers that took their cell's lock as its owner and found the mark
    // still set are seen by the listing (SequenceLock::Unlock).
    SequenceLock::SeeOwners();
    result = WriteVariableFile();
    if (result != VAR_OK) dirty.store(true);
  }
  saveLock.Leave();
  return result;
}

int32_t CVarManage::WriteFileIfMissing() {
  if (!saveLock.Enter()) {
    Report(&kSaveLockRefused);
    return VAR_ERR_FILE;
  }
  char file_path[sizeof path];
  CopyPath(file_path);
  std::error_code error;
  const auto status = std::filesystem::symlink_status(PortablePath(file_path), error);
  const int32_t result =
      status.type() == std::filesystem::file_type::not_found ? WriteVariableFile() : VAR_OK;
  saveLock.Leave();
  return result;
}

Checkpoint CVarManage::EmptyFileCheckpoint() {
  constexpr int32_t kNoRecords = 0;
  FileDigest digest;
  digest.Add(&kFileVersion, sizeof kFileVersion);
  digest.Add(&kNoRecords, sizeof kNoRecords);
  return digest.Finish();
}

// The path is taken once, under dataLock, so that a var_load on another
// thread never hands the save a half-written path.
int32_t CVarManage::WriteVariableFile() {
  Inform("save var file.");
  // Before the path is taken and the records listed: see journal.h.
  const uint64_t begun = journal.BeginCheckpoint();
  char file_path[sizeof path];
  CopyPath(file_path);
  FileDamage damage;
  {
    MutexLock hold(dataLock);
    if (readDamage.IsAt(file_path)) damage = readDamage;
  }
  halvex::FileObject file;
  if (!file || file->open(file_path, kFileVersion) != 0) {
    file.Abandon();
    Report(&kSaveOpenFailed, LoggedPath(file_path).c_str());
    return VAR_ERR_OPEN;
  }
  if (damage.IsAt(file_path) && !KeepDamagedFile(file_path, damage)) return VAR_ERR_FILE;

  FileDigest digest;
  const bool whole = file->clear() == 0 &&
                     WriteWhole(file.get(), &kFileVersion, sizeof kFileVersion, &digest) &&
                     WriteRecords(file.get(), &digest);
  // The journal must be able to name the new file before it takes the old
  // one's place. Only the commit tells whether the new file was flushed and
  // renamed into place; on any failure the old file stays whole.
  if (!whole || !journal.SealCheckpoint(digest.Finish(), begun)) file.Abandon();
  if (file.Commit() != 0) {
    Report(&kSaveWriteFailed, LoggedPath(file_path).c_str());
    return VAR_ERR_FILE;
  }
  journal.FinishCheckpoint(file_path, digest.Finish(), begun);
  return VAR_OK;
}

// The count and the records come from one state of the registry: one hold
// of dataLock. The listing rewrites each persistent variable's initval from
// its current value first, in the registry's own record: that is how a value
// outlives a restart.
bool CVarManage::WriteRecords(sys_file *file, FileDigest *digest) {
  MutexLock hold(dataLock);
  const int32_t count = Count();
  std::vector<var_info> batch;
  try {
    batch.resize(std::min(count, kSaveBatch));
  } catch (const std::bad_alloc &) {
    return false;
  }
  if (!WriteWhole(file, &count, sizeof count, digest)) return false;
  for (int32_t first = 0; first < count; first += kSaveBatch) {
    const int32_t listed = std::min(kSaveBatch, count - first);
    ListRecords(batch.data(), true, first, listed);
    if (!WriteWhole(file, batch.data(), listed * static_cast<int32_t>(sizeof(var_info)), digest))
      return false;
  }
  return true;
}

// Keeps the damaged original aside before the save may replace it. A file
// that has gone meanwhile needs no copy. The mark is dropped once the copy
// exists, whatever the save then achieves.
bool CVarManage::KeepDamagedFile(const char *file_path, const FileDamage &damage) {
  char kept[SYS_KEPT_PATH_SIZE];
  const int32_t result = KeepFileCopy(file_path, kept, sizeof kept);
  if (result < 0) {
    Report(&kDamagedFileNotKept, LoggedPath(file_path).c_str(), damage.what());
    return false;
  }
  if (result == 0) Report(&kDamagedFileKept, LoggedPath(file_path).c_str(), damage.what(), kept);
  MutexLock hold(dataLock);
  readDamage.Clear();
  return true;
}

// Besides the messages and results of each way a file can be cut or
// damaged, the reader notes the first damage it meets, for the save that
// would replace the file. A missing or empty file is no damage.
int32_t CVarManage::ReadVariableFile() {
  Inform("read var file.");
  char file_path[sizeof path];
  CopyPath(file_path);
  RemoveStaleTemporaries(file_path);
  halvex::FileObject file;
  if (!file || file->open(file_path, kFileVersion) != 0) {
    file.Abandon();
    Report(&kReadOpenFailed, LoggedPath(file_path).c_str());
    return VAR_ERR_OPEN;
  }
  int32_t version = 0;
  const int32_t got_version = file->read(&version, sizeof version);
  if (got_version != sizeof version) {
    file.Abandon();
    if (got_version != 0) {
      MutexLock hold(dataLock);
      readDamage.NoteBreakOff(file_path, got_version, 0, "inside the version");
    }
    Report(&kReadNoVersion);
    return VAR_ERR_FILE;
  }
  if (version != kFileVersion) {
    file.Abandon();
    {
      MutexLock hold(dataLock);
      readDamage.Note(file_path, "its version at byte 0 is %d", version);
    }
    Report(&kReadBadVersion, kFileVersion);
    return VAR_ERR_FILE;
  }

  // From the count on, remote requests that need the registry wait until
  // every record is in.
  MutexLock hold(dataLock);
  readWhole_.reset();
  // Every byte as it is read, for the journal (journal/journal.h).
  FileDigest digest;
  digest.Add(&version, sizeof version);
  int32_t count = 0;
  int64_t offset = sizeof version;
  const int32_t got_count = file->read(&count, sizeof count);
  if (got_count <= 0) {
    file.Abandon();
    readDamage.NoteBreakOff(file_path, got_count, offset, "where the count belongs");
    Report(&kReadNoCount);
    return VAR_ERR_FILE;
  }
  if (got_count != sizeof count) {
    readDamage.NoteBreakOff(file_path, got_count, offset, "inside the count");
  } else if (count < 0) {
    readDamage.Note(file_path, "its count at byte 4 is %d", count);
  }
  if (got_count > 0) digest.Add(&count, static_cast<size_t>(got_count));
  offset += got_count;
  const size_t reserved = PresizeForRecords(count, FileSizeOf(file_path) - offset);
  const bool large = reserved >= kLargeFileRecords;
  std::optional<MemoryPrefault> prefault;
  if (large) prefault.emplace(reserved, ReservedRoom());
  // Records are read a chunk at a time and entered a run at a time, so
  // that the indices can fetch the slots and buckets of a whole run while
  // the records before are entered; the chunk is digested once its records
  // are in, while its bytes are still in the cache. Each record is still
  // taken in, noted and reported in file order, and a read that fails is
  // reported after the records before it are in.
  ChunkDigest chunks(&digest);
  if (!chunks.usable()) {
    file.Abandon();
    return VAR_ERR_FILE;
  }
  std::array<ReadRecord, kReadRun> run;
  // Beside the run rather than in it, as they are seldom needed: the run's
  // records are walked again and again.
  std::array<var_info, kReadRun> cut_copies;
  TraceBatch lines(kTraceInfo);  // the line of each record
  for (int32_t i = 0; i < count;) {
    // A chunk is filled a run at a time, and each run entered while its
    // records are still in the cache; the chunk goes to the digest whole.
    var_info *chunk = chunks.chunk();
    size_t chunk_bytes = 0;
    int32_t ended = 1;       // what the read that found no record answered
    bool cut_short = false;  // a record the file held only part of ends the chunk
    for (int32_t first = 0;
         first < chunks.chunk_records() && i < count && ended > 0 && !cut_short;) {
      int32_t filled = 0;
      while (filled < kReadRun && first + filled < chunks.chunk_records() && i + filled < count &&
             !cut_short) {
        var_info &slot = chunk[first + filled];
        ReadRecord &record = run[filled];
        record.got = file->read(&slot, sizeof slot);
        if (record.got <= 0) {
          ended = record.got;
          break;
        }
        chunk_bytes += static_cast<size_t>(record.got);
        // A record cut short by the end of the file keeps its missing bytes zero.
        if (record.got != sizeof slot)
          memset(reinterpret_cast<char *>(&slot) + record.got, 0, sizeof slot - record.got);
        record.info = &slot;
        ++filled;
        cut_short = record.got != sizeof slot;
      }
      // Looked at once the whole run is read: a record's bytes read back
      // right after they were copied in would wait for the copy's stores.
      for (int32_t k = 0; k < filled; ++k) {
        ReadRecord &record = run[k];
        record.cut = !TextsEnded(*record.info);
        if (record.cut) {
          cut_copies[k] = *record.info;
          TerminateTexts(&cut_copies[k]);
          record.info = &cut_copies[k];
        }
        record.name.SetFromField(record.info->name);
      }
      byId.Prefetch(static_cast<size_t>(filled), [&run](size_t k) { return run[k].info->id; });
      byName.Prefetch(static_cast<size_t>(filled), [&run](size_t k) { return run[k].name; });
      for (int32_t k = 0; k < filled; ++k, ++i) {
        if (!TakeRecord(run[k], i, count, file_path, &offset, &lines)) {
          file.Abandon();
          return VAR_ERR_FILE;
        }
      }
      first += filled;
    }
    chunks.Hand(chunk_bytes);
    if (prefault) prefault->Filled(static_cast<size_t>(i));
    if (ended <= 0) {
      file.Abandon();
      char where[kWhereSize];
      snprintf(where, sizeof where, "after %d of %d records", i, count);
      readDamage.NoteBreakOff(file_path, ended, offset, where);
      lines.Flush();
      Report(&kReadNoRecord);
      return VAR_ERR_FILE;
    }
  }
  char beyond;
  const int32_t got_beyond = file->read(&beyond, sizeof beyond);
  if (got_beyond < 0) {
    readDamage.NoteBreakOff(file_path, got_beyond, offset, "");
  } else if (got_beyond > 0) {
    readDamage.Note(file_path, "it holds more than its count of %d records, from byte %lld", count,
                    static_cast<long long>(offset));
  } else {
    readWhole_ = digest.Finish();
  }
  file.Abandon();
  return VAR_OK;
}

// One record read from the file, the index-th of count: noted where it is
// damaged, then entered unless its id or name is taken. False only when
// memory for its cell ran out.
bool CVarManage::TakeRecord(const ReadRecord &record, int32_t index, int32_t count,
                            const char *file_path, int64_t *offset, TraceBatch *lines) {
  const var_info &info = *record.info;
  if (record.got != sizeof info) {
    char where[kWhereSize];
    snprintf(where, sizeof where, "inside record %d of %d", index + 1, count);
    readDamage.NoteBreakOff(file_path, record.got, *offset, where);
  }
  if (record.cut) {
    readDamage.Note(file_path, "record %d at byte %lld has a text without its end", index + 1,
                    static_cast<long long>(*offset));
  }
  *offset += record.got;
  // An id above every one entered so far, the usual case in a file kept in
  // id order, needs no probe of the id index.
  const bool id_taken = info.id <= largestId_ && FindById(info.id) != nullptr;
  if (id_taken || byName.FindForWriter(record.name) != nullptr) return true;
  InformRecordRead(lines, info.id, info.name, info.initval);
  cpvar *cell = NewCell();
  if (cell == nullptr || !cell->info.Assign(info) || cell->SetFirst(info.initval) != VAR_OK) {
    DeleteCell(cell);
    return false;
  }
  if (!Admit(cell, record.name)) DeleteCell(cell);
  return true;
}

// Temporary files of saves whose process died; halvex removes them only
// while no save of this file runs anywhere.
void CVarManage::RemoveStaleTemporaries(const char *file_path) {
  if (file_path[0] == '\0') return;
  const int32_t removed = RemoveStaleFiles(file_path);
  if (removed < 0) {
    Report(&kStaleFilesNotRemoved, LoggedPath(file_path).c_str());
  } else if (removed > 0) {
    Inform("removed %d stale temporary files of %s.", removed, LoggedPath(file_path).c_str());
  }
}
