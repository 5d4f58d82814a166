// cell_index.cpp: hashing, and the name index's entries and renames.
#include "manage/cell_index.h"

#include <cstring>
#include <functional>
#include <new>
#include <string_view>

#include "halvex.h"

size_t IdIndex::Hash(int32_t id) {
  // Fibonacci hashing: consecutive ids, the usual case, spread evenly.
  constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
  const uint64_t mixed = static_cast<uint64_t>(static_cast<uint32_t>(id)) * kGoldenRatio;
  return static_cast<size_t>(mixed ^ (mixed >> 32));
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
  if (spare_entry_ == nullptr) spare_entry_ = new (std::nothrow) Entry{};
  if (spare_binding_ == nullptr) spare_binding_ = new (std::nothrow) Binding{};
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
  entry->next_made = entries_made_;
  entries_made_ = entry;
  table_.Insert(entry->hash, entry);
  return entry;
}

void NameIndex::Insert(cpvar *cell) {
  Binding *binding = spare_binding_;
  spare_binding_ = nullptr;
  binding->cell = cell;
  binding->next_made = bindings_made_;
  bindings_made_ = binding;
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
  delete spare_entry_;
  spare_entry_ = nullptr;
  delete spare_binding_;
  spare_binding_ = nullptr;
  while (entries_made_ != nullptr) {
    Entry *next = entries_made_->next_made;
    delete entries_made_;
    entries_made_ = next;
  }
  while (bindings_made_ != nullptr) {
    Binding *next = bindings_made_->next_made;
    delete bindings_made_;
    bindings_made_ = next;
  }
}
