// var_manage.cpp: the registry's life, creation, description, listing and
// lookups.
//
// Lookups go through the lock-free indices, so readers of different
// variables share no lock. The registry keeps the largest id, so creation
// does not visit the cells, and its list of cells in ascending id order,
// sorting it only when the file gave ids out of order.
#include "manage/var_manage.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "manage/messages.h"
#include "manage/record_check.h"

namespace {

// Created variables get ids above this, whatever the file held.
constexpr int32_t kIdFloor = 100;
constexpr size_t kFirstCellRoom = 64;

std::atomic<CVarManage *> instance{nullptr};

bool ByAscendingId(const cpvar *a, const cpvar *b) { return a->info.id < b->info.id; }

}  // namespace

CVarManage *CVarManage::Create() {
  CVarManage *registry = new (std::nothrow) CVarManage;
  if (registry != nullptr && !registry->Usable()) {
    delete registry;
    registry = nullptr;
  }
  instance.store(registry);
  return registry;
}

CVarManage *CVarManage::Instance() { return instance.load(); }

void CVarManage::DestroyInstance() {
  delete instance.load();
  instance.store(nullptr);
}

CVarManage::CVarManage() : dirty(false), path{}, cellsSorted_(true), largestId_(kIdFloor) {
  saveLock.Create();
}

CVarManage::~CVarManage() {
  if (Usable()) ClearVars();
  saveLock.Delete();
}

cpvar *CVarManage::NewCell() { return cellSlab_.New(dirty, changes); }

void CVarManage::DeleteCell(cpvar *cell) { cellSlab_.Delete(cell); }

bool CVarManage::NextId(int32_t *id) const {
  if (largestId_ == INT32_MAX) return false;
  *id = largestId_ + 1;
  return true;
}

bool CVarManage::ReserveRoom() {
  try {
    byId.Reserve();
    if (cells_.size() == cells_.capacity())
      cells_.reserve(std::max(kFirstCellRoom, cells_.capacity() * 2));
  } catch (const std::bad_alloc &) {
    return false;
  }
  return byName.Reserve();
}

// A count is not trusted: a damaged or hostile one must not make the reader
// allocate for records the file does not hold. Running out of memory here is
// no error: each record still makes its own room, and fails there.
size_t CVarManage::PresizeForRecords(int32_t count, int64_t bytes_left) {
  if (count <= 0 || bytes_left <= 0) return 0;
  constexpr int64_t kRecordSize = sizeof(var_info);
  const int64_t backed = (bytes_left + kRecordSize - 1) / kRecordSize;  // a cut last one counts
  const size_t records = static_cast<size_t>(std::min<int64_t>(count, backed));
  try {
    byId.ReserveFor(records);
    byName.ReserveFor(records);
    cells_.reserve(cells_.size() + records);
  } catch (const std::bad_alloc &) {
    return 0;
  }
  return cellSlab_.Reserve(records) ? records : 0;
}

// Empty when memory ran out even for the list of ranges: nothing is then
// brought in ahead.
std::vector<MemoryPrefault::Range> CVarManage::ReservedRoom() const {
  std::vector<MemoryPrefault::Range> ranges;
  try {
    for (const auto &[begin, size] : {cellSlab_.SpareRoom(), byName.SpareEntryRoom()})
      if (size > 0) ranges.push_back({begin, size});
    const size_t spare = cells_.capacity() - cells_.size();
    if (spare > 0)
      ranges.push_back(
          {const_cast<cpvar **>(cells_.data()) + cells_.size(), spare * sizeof(cpvar *)});
  } catch (const std::bad_alloc &) {
    ranges.clear();
  }
  return ranges;
}

bool CVarManage::Admit(cpvar *cell) { return Admit(cell, NameIndex::Name(cell->info.name)); }

bool CVarManage::Admit(cpvar *cell, const NameIndex::Name &name) {
  if (!ReserveRoom()) return false;
  const int32_t id = cell->info.id;
  if (!cells_.empty() && id < cells_.back()->info.id) cellsSorted_ = false;
  cells_.push_back(cell);
  largestId_ = std::max(largestId_, id);
  cell->Enlist();
  byId.Insert(cell);
  byName.Insert(cell, name);
  return true;
}

// The room is made before the first value is set, so that entering the cell
// cannot fail once it holds its value. The first value is not announced;
// the creation is, before the cell enters the indices: a writer can find the
// cell only then, so no event of it comes before its creation's.
int32_t CVarManage::CreateVar(var_info *record) {
  const int32_t checked = CheckRecord(record);
  if (checked != VAR_OK) return checked;

  MutexLock hold(dataLock);
  if (FindByName(record->name) != nullptr) return VAR_ERR_NAME_EXISTS;
  int32_t id;
  if (!NextId(&id)) return VAR_ERR_PARAM;
  cpvar *cell = NewCell();
  if (cell == nullptr) return VAR_ERR_PARAM;
  if (!ReserveRoom()) {
    DeleteCell(cell);
    return VAR_ERR_PARAM;
  }

  // Storage for the record's initial value and for a text value may run
  // out; nothing has changed then.
  if (!cell->info.Assign(*record) || cell->SetFirst(record->initval) != VAR_OK) {
    DeleteCell(cell);
    return VAR_ERR_PARAM;
  }
  cell->info.id = id;
  dirty.store(true);
  cell->Enlist();
  cell->AnnounceRecord(ChangeKind::kCreated);
  Admit(cell);
  record->id = id;
  Inform("create var name:%s desc:%s val:%s.", record->name, record->desc, record->initval);
  return VAR_OK;
}

int32_t CVarManage::GetVarInfo(int32_t id, var_info *record) {
  MutexLock hold(dataLock);
  cpvar *cell = FindById(id);
  if (cell == nullptr) return VAR_ERR_NOT_FOUND;
  if (record != nullptr) cell->info.CopyTo(record);
  return VAR_OK;
}

int32_t CVarManage::GetVarList(var_info *records) {
  MutexLock hold(dataLock);
  return ListRecords(records, dirty.load());
}

int32_t CVarManage::GetVarListCapped(var_info *records, int32_t capacity) {
  MutexLock hold(dataLock);
  const int32_t total = Count();
  if (total > capacity) return total;
  return ListRecords(records, dirty.load());
}

int32_t CVarManage::ListAllRecords(std::vector<var_info> *records) {
  MutexLock hold(dataLock);
  try {
    records->resize(Count());
  } catch (const std::bad_alloc &) {
    return VAR_ERR_PARAM;
  }
  ListRecords(records->data(), dirty.load());
  return VAR_OK;
}

void CVarManage::ListCells(int32_t after, size_t limit, std::vector<CellEntry> *out) {
  MutexLock hold(dataLock);
  ListCellsHeld(after, limit, out);
}

void CVarManage::ListCellsHeld(int32_t after, size_t limit, std::vector<CellEntry> *out) {
  SortById();
  auto at = std::upper_bound(cells_.begin(), cells_.end(), after,
                             [](int32_t id, const cpvar *cell) { return id < cell->info.id; });
  for (; at != cells_.end() && out->size() < limit; ++at) {
    CellEntry entry = {*at, (*at)->info.id, (*at)->info.persist, {}};
    memcpy(entry.name, (*at)->info.name, sizeof entry.name);
    out->push_back(entry);
  }
}

// Listing every cell may run out of memory; the step is then handed none,
// and the listener learns only the names of later creations and updates.
void CVarManage::AddListener(ChangeListener *listener,
                             const std::function<void(const std::vector<CellEntry> &)> &step) {
  MutexLock hold(dataLock);
  std::vector<CellEntry> cells;
  if (changes.listener() == nullptr) {
    try {
      ListCellsHeld(0, SIZE_MAX, &cells);
    } catch (const std::bad_alloc &) {
      cells.clear();
    }
  }
  step(cells);
  changes.Listen(listener);
}

void CVarManage::RemoveListener(const std::function<bool()> &step) {
  MutexLock hold(dataLock);
  if (step()) changes.Listen(nullptr);
}

void CVarManage::SortById() {
  if (cellsSorted_) return;
  std::sort(cells_.begin(), cells_.end(), ByAscendingId);
  cellsSorted_ = true;
}

// The refresh is how a persistent value outlives a restart.
int32_t CVarManage::ListRecords(var_info *records, bool refresh, int32_t first, int32_t count) {
  const int32_t total = Count();
  if (records == nullptr) return total;
  SortById();
  const int32_t end = count < total - first ? first + count : total;
  var_info *next = records;
  for (int32_t i = first; i < end; ++i) {
    cpvar *cell = cells_[i];
    cell->info.CopyTo(next);
    // Should memory for the registry's own copy run out, the listing still
    // holds the value.
    if (refresh && cell->persistent()) {
      cell->gets(next->initval);
      cell->info.SetInitvalField(next->initval);
    }
    ++next;
  }
  return total;
}

cpvar *CVarManage::FindVar(const char *name) {
  return name != nullptr ? FindByName(name) : nullptr;
}

cpvar *CVarManage::FindVarById(int32_t id) { return FindById(id); }

// The journal's thread stops before the last save, and the journal closes
// after it, before any cell goes.
void CVarManage::ClearVars() {
  journal.Stop();
  SaveIfDirty();
  changes.Record(nullptr);
  journal.Close();
  MutexLock hold(dataLock);
  byId.Clear();
  byName.Clear();
  for (cpvar *cell : cells_) DeleteCell(cell);
  cells_.clear();
  cellSlab_.Clear();
  cells_.shrink_to_fit();
  cellsSorted_ = true;
  largestId_ = kIdFloor;
}
