// var_file.cpp: where the variable file lies, and reading and writing it.
//
// The file is a version (2011), a count n and n records of 328 bytes, every
// integer little-endian, records in ascending id order. It is read once at
// start-up and replaced whole, atomically, at each save of a dirty registry.
//
// The dirty mark is cleared before the records are listed and set again when
// the save fails: a persistent write that lands while a save runs then keeps
// the mark set and reaches the next save, and a failed save is retried.
#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

#include "frame/companions.h"
#include "manage/messages.h"
#include "manage/var_manage.h"
#include "platform/file_object.h"
#include "platform/scoped_lock.h"

static_assert(std::endian::native == std::endian::little,
              "the variable file's integers are written as they lie in memory");

namespace {

constexpr int32_t kFileVersion = 2011;
constexpr char kConfigSection[] = "var";
constexpr char kConfigKey[] = "path";
// Appended to the current path; halvex maps each '\' to '/'.
constexpr char kDefaultFileTail[] = "\\data\\var.dat";
// Records listed and written at a time, so that a save of a large registry
// needs no second copy of all its records.
constexpr int32_t kSaveBatch = 4096;

bool FitsPath(const char *text) { return strnlen(text, VAR_TEXT_SIZE) < VAR_TEXT_SIZE; }

// A damaged file may hold a text without a terminator; it is cut at the end
// of its field, so that nothing reads past the record. A terminated field is
// left whole, bytes behind the terminator included.
void TerminateText(char *field, size_t size) {
  if (memchr(field, '\0', size) == nullptr) field[size - 1] = '\0';
}

void TerminateTexts(var_info *record) {
  TerminateText(record->name, sizeof record->name);
  TerminateText(record->desc, sizeof record->desc);
  TerminateText(record->initval, sizeof record->initval);
}

bool WriteWhole(FileObject &file, const void *buffer, int32_t length) {
  return file->write(buffer, length) == length;
}

}  // namespace

// A configured path that does not fit the path field gives way to the default
// one; a current path too long for the default leaves the path empty, so that
// every read and save fails at open with its message instead of using a
// wrong file.
void CVarManage::ResolvePath() {
  ScopedLock hold(dataLock);
  const auto get_sys_cfg = companions.config.get_sys_cfg;
  const char *configured = get_sys_cfg != nullptr ? get_sys_cfg(kConfigSection, kConfigKey) : nullptr;
  if (configured != nullptr) {
    if (FitsPath(configured)) {
      comm_strcpy(path, configured, 0);
      return;
    }
    Report(&kPathTooLong);
  }
  char current[SYS_PATH_SIZE] = {};
  if (sys_GetCurrentPath(current) != 0 ||
      strlen(current) + strlen(kDefaultFileTail) >= sizeof path) {
    path[0] = '\0';
    return;
  }
  comm_strcpy(path, current, 0);
  strcat(path, kDefaultFileTail);
}

// The path is copied under dataLock, so that a save on another thread never
// opens a half-written path.
int32_t CVarManage::SetPath(const char *path_text) {
  if (path_text == nullptr || !FitsPath(path_text)) return VAR_ERR_PARAM;
  const auto modify_sys_cfg = companions.config.modify_sys_cfg;
  if (modify_sys_cfg != nullptr) modify_sys_cfg(kConfigSection, kConfigKey, path_text);
  {
    ScopedLock hold(dataLock);
    comm_strcpy(path, path_text, 0);
  }
  dirty.store(true);
  return VAR_OK;
}

int32_t CVarManage::SaveIfDirty() {
  ScopedLock hold(dataLock);
  if (!dirty.exchange(false)) return VAR_OK;
  const int32_t result = SaveCfg();
  if (result != VAR_OK) dirty.store(true);
  return result;
}

// Runs under the caller's hold of dataLock, so the count and the records
// come from one state of the registry.
int32_t CVarManage::SaveCfg() {
  Inform("save var file.");
  FileObject file;
  if (!file || file->open(path, kFileVersion) != 0) {
    file.Release();
    Report(&kSaveOpenFailed, path);
    return VAR_ERR_OPEN;
  }

  const int32_t count = Count();
  std::vector<var_info> batch;
  bool whole = true;
  try {
    batch.resize(std::min(count, kSaveBatch));
  } catch (const std::bad_alloc &) {
    whole = false;
  }
  whole = whole && file->clear() == 0 && WriteWhole(file, &kFileVersion, sizeof kFileVersion) &&
          WriteWhole(file, &count, sizeof count);
  for (int32_t first = 0; whole && first < count; first += kSaveBatch) {
    const int32_t listed = std::min(kSaveBatch, count - first);
    ListRecords(batch.data(), true, first, listed);
    for (int32_t i = 0; whole && i < listed; ++i) whole = WriteWhole(file, &batch[i], sizeof batch[i]);
  }
  // Only the release tells whether the new file was flushed and renamed into
  // place; on any failure the old file stays whole.
  if (file.Release() != 0 || !whole) {
    Report(&kSaveWriteFailed, path);
    return VAR_ERR_FILE;
  }
  return VAR_OK;
}

int32_t CVarManage::ReadCfg() {
  Inform("read var file.");
  char file_path[sizeof path];
  {
    ScopedLock hold(dataLock);
    comm_strcpy(file_path, path, 0);
  }
  FileObject file;
  if (!file || file->open(file_path, kFileVersion) != 0) {
    file.Release();
    Report(&kReadOpenFailed, file_path);
    return VAR_ERR_OPEN;
  }
  int32_t version = 0;
  if (file->read(&version, sizeof version) != sizeof version) {
    file.Release();
    Report(&kReadNoVersion);
    return VAR_ERR_FILE;
  }
  if (version != kFileVersion) {
    file.Release();
    Report(&kReadBadVersion, kFileVersion);
    return VAR_ERR_FILE;
  }

  // From the count on, remote requests that need the registry wait until
  // every record is in.
  ScopedLock hold(dataLock);
  int32_t count = 0;
  if (file->read(&count, sizeof count) <= 0) {
    file.Release();
    Report(&kReadNoCount);
    return VAR_ERR_FILE;
  }
  for (int32_t i = 0; i < count; ++i) {
    cpvar *cell = NewCell();
    if (cell == nullptr) {
      file.Release();
      return VAR_ERR_FILE;
    }
    // A record cut short by the end of the file keeps its missing bytes zero.
    if (file->read(&cell->info, sizeof cell->info) <= 0) {
      delete cell;
      file.Release();
      Report(&kReadNoRecord);
      return VAR_ERR_FILE;
    }
    var_info &info = cell->info;
    TerminateTexts(&info);
    if (FindById(info.id) != nullptr || FindByName(info.name) != nullptr) {
      delete cell;
      continue;
    }
    Inform("read var:%d name:%s initval:%s", info.id, info.name, info.initval);
    cell->sets(info.initval);
    if (!Admit(cell)) delete cell;
  }
  file.Release();
  return VAR_OK;
}
