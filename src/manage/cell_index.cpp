// cell_index.cpp: hashing, and the name index's entries and renames.
#include "manage/cell_index.h"

#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include "halvex.h"

// Ids come in runs of consecutive numbers, the usual case: each run of 8
// ids (alike but in their low kRunBits) keeps its order in neighbouring
// slots, one cache line of them, so that reading a file in id order misses
// the table once for 8 ids, while the runs themselves are spread by
// Fibonacci hashing, so that ids in a pattern (every 8th, say) do not pile
// up. Runs are kept short because two runs that meet in one block of slots
// make one long probe run under linear probing: with runs of 64 a lookup in
// a table a third full walked some tens of slots.
size_t IdIndex::Hash(int32_t id) {
  constexpr unsigned kRunBits = 3;
  constexpr uint32_t kRunMask = (1u << kRunBits) - 1;
  constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
  const uint32_t bits = static_cast<uint32_t>(id);
  const uint64_t mixed = static_cast<uint64_t>(bits >> kRunBits) * kGoldenRatio;
  return static_cast<size_t>(((mixed ^ (mixed >> 32)) << kRunBits) | (bits & kRunMask));
}

size_t NameIndex::Hash(const char *name) { return std::hash<std::string_view>{}(name); }

NameIndex::Entry *NameIndex::FindEntry(const char *name, size_t hash) const {
  return table_.Find(hash, [name, hash](const Entry *entry) {
    return entry->hash == hash && strcmp(entry->name, name) == 0;
  });
}

// A name of VAR_NAME_SIZE characters or more is in no record, and is not
// hashed whole.
cpvar *NameIndex::Find(const char *name) const {
  if (strnlen(name, VAR_NAME_SIZE) == VAR_NAME_SIZE) return nullptr;
  const Entry *entry = FindEntry(name, Hash(name));
  if (entry == nullptr) return nullptr;
  const Binding *binding = entry->binding;
  return binding->live.load(std::memory_order_acquire) == entry ? binding->cell : nullptr;
}

bool NameIndex::Reserve() {
  if (spare_entry_ == nullptr) spare_entry_ = entries_.New();
  if (spare_binding_ == nullptr) spare_binding_ = bindings_.New();
  if (spare_entry_ == nullptr || spare_binding_ == nullptr) return false;
  try {
    table_.Reserve([](const Entry *present) { return present->hash; });
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

NameIndex::Entry *NameIndex::EnterSpare(Binding *binding, const char *name) {
  Entry *entry = spare_entry_;
  spare_entry_ = nullptr;
  entry->binding = binding;
  entry->hash = Hash(name);
  comm_strncpy(entry->name, name, VAR_NAME_SIZE, 0);
  table_.Insert(entry->hash, entry);
  return entry;
}

void NameIndex::Insert(cpvar *cell) {
  Binding *binding = spare_binding_;
  spare_binding_ = nullptr;
  binding->cell = cell;
  // The binding names its entry before a reader can reach either: the
  // entry's store into the table publishes both.
  Entry *entry = spare_entry_;
  binding->live.store(entry, std::memory_order_relaxed);
  EnterSpare(binding, cell->info.name);
}

NameIndex::Entry *NameIndex::EnterFormer(Binding *binding, const char *name) {
  for (Entry **link = &binding->former; *link != nullptr; link = &(*link)->next_former) {
    Entry *entry = *link;
    if (strcmp(entry->name, name) != 0) continue;
    *link = entry->next_former;
    entry->next_former = nullptr;
    table_.Insert(entry->hash, entry);
    return entry;
  }
  return nullptr;
}

bool NameIndex::Rename(cpvar *cell, const char *old_name, const char *new_name) {
  const size_t old_hash = Hash(old_name);
  Entry *old_entry = FindEntry(old_name, old_hash);
  if (old_entry == nullptr || old_entry->binding->cell != cell || !Reserve()) return false;
  Binding *binding = old_entry->binding;
  Entry *new_entry = EnterFormer(binding, new_name);
  if (new_entry == nullptr) new_entry = EnterSpare(binding, new_name);
  // The one moment of the move: from this store on, the new name finds the
  // cell and the old one does not.
  binding->live.store(new_entry, std::memory_order_release);
  table_.Erase(old_hash, old_entry);
  old_entry->next_former = binding->former;
  binding->former = old_entry;
  return true;
}

void NameIndex::Clear() {
  table_.Clear();
  spare_entry_ = nullptr;
  spare_binding_ = nullptr;
  entries_.Clear();
  bindings_.Clear();
}
