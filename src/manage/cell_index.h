// cell_index.h: the registry's two indices, from an id and from a name to a
// cell, read without any lock.
//
// The id index is an open-addressing table of atomic pointers that only
// grows. Readers load the current table and probe it; a writer, of which the
// registry admits one at a time (it holds its data lock), stores each new
// entry with one atomic store, and grows by building a larger table and
// publishing it whole. Tables given up by a growth stay allocated until the
// index is cleared at shut-down, since a reader may still be probing one:
// as tables double, together they are about as large as the current one.
//
// The name index chains each variable's one entry in a bucket; the entry
// holds the name as whole words under a sequence of its own, so that a
// rename rewrites it in place and moves the entry to its new bucket: a
// rename costs the same whatever came before, and keeps nothing. A lookup
// that finds the name it looks for has found the cell; one that finds
// nothing checks that no rename moved an entry meanwhile (one that did may
// have led it off its chain) and looks again if one did, and after a few
// such tries waits for the move to end instead.
#ifndef VAR_MANAGE_CELL_INDEX_H_
#define VAR_MANAGE_CELL_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "model/cpvar.h"
#include "model/slab.h"
#include "platform/mutex.h"
#include "var.h"

// An insert-only hash table of entry pointers; the entries belong to its
// user. Lookups may run on any thread at any time; Reserve, Insert, Erase
// and Clear run on one writer at a time.
template <typename Entry>
class ProbeTable {
 public:
  ProbeTable() = default;
  ProbeTable(const ProbeTable &) = delete;
  ProbeTable &operator=(const ProbeTable &) = delete;

  // The entry stored under this hash that the predicate accepts, or null.
  template <typename Matches>
  Entry *Find(size_t hash, const Matches &matches) const {
    const Table *table = current_.load(std::memory_order_acquire);
    if (table == nullptr) return nullptr;
    for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
      Entry *entry = table->slots[i].load(std::memory_order_acquire);
      if (entry == nullptr) return nullptr;
      if (entry != Removed() && matches(entry)) return entry;
    }
  }

  // For the writer: starts fetching the slot where a lookup or insert of
  // this hash begins.
  void Prefetch(size_t hash) const {
    const Table *table = current_.load(std::memory_order_relaxed);
    if (table != nullptr) __builtin_prefetch(&table->slots[hash & table->mask]);
  }

  // Makes room for one more entry, so that the Insert that follows cannot
  // fail. Throws std::bad_alloc when memory runs out; nothing changes then.
  template <typename HashOf>
  void Reserve(const HashOf &hash_of) {
    ReserveFor(1, hash_of);
  }
  // Makes room for this many more entries at once, so that inserting them
  // rebuilds no table. Throws as Reserve.
  template <typename HashOf>
  void ReserveFor(size_t more, const HashOf &hash_of);
  // Stores an entry under its hash; Reserve came first.
  void Insert(size_t hash, Entry *entry);
  // Takes an entry out; lookups pass over its slot from then on.
  void Erase(size_t hash, const Entry *entry);
  // Forgets every entry and frees every table. Only while no lookup runs.
  void Clear();

 private:
  struct Table {
    explicit Table(size_t capacity)
        : mask(capacity - 1), slots(new std::atomic<Entry *>[capacity]()) {}
    size_t mask;
    std::unique_ptr<std::atomic<Entry *>[]> slots;
  };

  static constexpr size_t kFirstCapacity = 64;
  // A table is rebuilt before more than three quarters of its slots are
  // used, and rebuilt at least twice as large as its live entries, so that
  // probes stay short and always end at an empty slot.
  static constexpr size_t kFullNumerator = 3;
  static constexpr size_t kFullDenominator = 4;
  static constexpr size_t kRoomFactor = 2;

  // The marker of a slot whose entry was taken out: an address no entry
  // has, never dereferenced.
  static Entry *Removed() {
    alignas(std::max_align_t) static char marker;
    return reinterpret_cast<Entry *>(&marker);
  }

  std::atomic<Table *> current_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;  // the current one last
  size_t used_ = 0;                             // entries and removal marks in the current table
};

// Cells by id. A cell's id never changes once it is entered.
class IdIndex {
 public:
  cpvar *Find(int32_t id) const {
    return table_.Find(Hash(id), [id](const cpvar *cell) { return cell->id() == id; });
  }
  // As NameIndex::Prefetch, for the ids id_of(0) to id_of(count - 1).
  template <typename IdOf>
  void Prefetch(size_t count, const IdOf &id_of) const {
    for (size_t i = 0; i < count; ++i) table_.Prefetch(Hash(id_of(i)));
  }
  void Reserve() { ReserveFor(1); }
  void ReserveFor(size_t more) {
    table_.ReserveFor(more, [](const cpvar *cell) { return Hash(cell->info.id); });
  }
  void Insert(cpvar *cell) { table_.Insert(Hash(cell->info.id), cell); }
  void Clear() { table_.Clear(); }

 private:
  static size_t Hash(int32_t id);
  ProbeTable<cpvar> table_;
};

// Cells by name, matched byte for byte.
class NameIndex {
 public:
  NameIndex() = default;
  NameIndex(const NameIndex &) = delete;
  NameIndex &operator=(const NameIndex &) = delete;
  ~NameIndex() { Clear(); }

  static constexpr int kNameWords = VAR_NAME_SIZE / sizeof(uint64_t);
  // A name as an entry holds it: its words, zero behind the text, and a key
  // of its hash and length, which are compared before the words. A writer
  // with many names to look up and enter (a start-up) makes each once.
  struct Name {
    // A name of VAR_NAME_SIZE characters or more is in no record; it gets
    // a key that no entry has.
    explicit Name(const char *text);
    // Makes this the same for a record's name field, whose VAR_NAME_SIZE
    // bytes may all be read: a word at a time instead of a byte, and in
    // place, as a start-up makes one for every record.
    void SetFromField(const char (&field)[VAR_NAME_SIZE]);
    bool fits() const { return key != kNoKey; }
    size_t bucket(size_t mask) const { return static_cast<size_t>(key >> kLengthBits) & mask; }

    static constexpr unsigned kLengthBits = 8;
    static constexpr uint64_t kNoKey = 0;
    uint64_t key = kNoKey;  // what no name has, until one is made
    uint64_t words[kNameWords] = {};

    Name() = default;

   private:
    // Sets the key from the words and the length.
    void Seal(size_t length);
  };

  cpvar *Find(const char *name) const;
  // For the writer, which no rename can race: the cell under the name.
  cpvar *FindForWriter(const Name &name) const;
  // For the writer about to look up or enter the names name_of(0) to
  // name_of(count - 1) one after another: starts fetching their buckets,
  // then their first entries, so that the cache misses overlap instead of
  // coming one at a time.
  template <typename NameOf>
  void Prefetch(size_t count, const NameOf &name_of) const;
  // Makes what one more name needs, so that the Insert that follows cannot
  // fail. False when memory ran out.
  bool Reserve();
  // Sizes the buckets for this many more names at once. Throws
  // std::bad_alloc when memory runs out; nothing changes then.
  void ReserveFor(size_t more);
  // The room that ReserveFor made for the entries to come (Slab::SpareRoom).
  std::pair<void *, size_t> SpareEntryRoom() const { return entries_.SpareRoom(); }
  // Enters a new cell under the name in its record; Reserve came first.
  void Insert(cpvar *cell);
  // The same with the record's name made already.
  void Insert(cpvar *cell, const Name &name);
  // Moves a cell that is present to a new name that no cell has. Needs no
  // memory; false only when the cell is not under the old name.
  bool Rename(cpvar *cell, const char *old_name, const char *new_name);
  void Clear();

 private:
  struct Entry {
    // Copies the name in, under the entry's sequence.
    void Write(const Name &name);
    // Whether the entry holds this name, from one consistent read.
    bool Holds(const Name &name) const;

    // Set before the entry is first linked, and never again.
    cpvar *cell = nullptr;
    // The next entry in the bucket, one link for buckets of even
    // generations and one for odd: a growth links the entries anew in the
    // links that the buckets before the current ones used.
    std::atomic<Entry *> next[2] = {};
    // Odd while the name is rewritten.
    std::atomic<uint64_t> sequence{0};
    std::atomic<uint64_t> key{Name::kNoKey};
    std::atomic<uint64_t> words[kNameWords] = {};
  };
  struct Buckets {
    Buckets(uint64_t generation, size_t count)
        : generation(generation),
          link(generation & 1),
          mask(count - 1),
          heads(new std::atomic<Entry *>[count]()) {}
    const uint64_t generation;
    const size_t link;  // which of an entry's links these buckets follow
    const size_t mask;
    std::unique_ptr<std::atomic<Entry *>[]> heads;
  };

  // The entry of a name in the current buckets, for the writer.
  Entry *FindEntry(const Name &name) const;
  // One walk of the buckets a lookup loaded; null when it found nothing
  // or gave up because entries moved under it.
  cpvar *Search(const Buckets *buckets, const Name &name, uint64_t moves) const;
  void Link(Buckets *buckets, Entry *entry);
  void Unlink(Buckets *buckets, Entry *entry);
  // Makes the buckets at least this many, by one larger set of buckets.
  void Grow(size_t wanted);

  std::atomic<Buckets *> current_{nullptr};
  // Even while no rename moves an entry, odd while one does.
  std::atomic<uint64_t> moves_{0};
  // The generation of the latest buckets built: a build rewrites the links
  // that buckets two generations older used.
  std::atomic<uint64_t> built_{0};
  // Held by a rename while it moves an entry, and by a lookup that gave up
  // trying without it.
  mutable Mutex move_lock_;
  std::vector<std::unique_ptr<Buckets>> buckets_;  // the current ones last
  size_t count_ = 0;
  // Made by Reserve and used by the next Insert.
  Entry *spare_ = nullptr;
  Slab<Entry> entries_;
};

template <typename NameOf>
void NameIndex::Prefetch(size_t count, const NameOf &name_of) const {
  const Buckets *buckets = current_.load(std::memory_order_relaxed);
  if (buckets == nullptr) return;
  for (size_t i = 0; i < count; ++i)
    __builtin_prefetch(&buckets->heads[name_of(i).bucket(buckets->mask)]);
  for (size_t i = 0; i < count; ++i) {
    const Entry *first =
        buckets->heads[name_of(i).bucket(buckets->mask)].load(std::memory_order_relaxed);
    if (first != nullptr) __builtin_prefetch(&first->key);
  }
}

template <typename Entry>
template <typename HashOf>
void ProbeTable<Entry>::ReserveFor(size_t more, const HashOf &hash_of) {
  Table *table = current_.load(std::memory_order_relaxed);
  const size_t capacity = table != nullptr ? table->mask + 1 : 0;
  if ((used_ + more) * kFullDenominator <= capacity * kFullNumerator) return;

  std::vector<Entry *> live;
  if (table != nullptr) {
    live.reserve(used_);
    for (size_t i = 0; i < capacity; ++i) {
      Entry *entry = table->slots[i].load(std::memory_order_relaxed);
      if (entry != nullptr && entry != Removed()) live.push_back(entry);
    }
  }
  size_t grown_capacity = kFirstCapacity;
  while (grown_capacity < (live.size() + more) * kRoomFactor) grown_capacity *= 2;
  tables_.reserve(tables_.size() + 1);
  auto grown = std::make_unique<Table>(grown_capacity);
  for (Entry *entry : live) {
    size_t i = hash_of(entry) & grown->mask;
    while (grown->slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & grown->mask;
    grown->slots[i].store(entry, std::memory_order_relaxed);
  }
  tables_.push_back(std::move(grown));
  // Publishing the whole table at once: a reader sees it filled or not at all.
  current_.store(tables_.back().get(), std::memory_order_release);
  used_ = live.size();
}

template <typename Entry>
void ProbeTable<Entry>::Insert(size_t hash, Entry *entry) {
  Table *table = current_.load(std::memory_order_relaxed);
  for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
    Entry *present = table->slots[i].load(std::memory_order_relaxed);
    if (present != nullptr && present != Removed()) continue;
    if (present == nullptr) ++used_;
    table->slots[i].store(entry, std::memory_order_release);
    return;
  }
}

template <typename Entry>
void ProbeTable<Entry>::Erase(size_t hash, const Entry *entry) {
  Table *table = current_.load(std::memory_order_relaxed);
  for (size_t i = hash & table->mask;; i = (i + 1) & table->mask) {
    Entry *present = table->slots[i].load(std::memory_order_relaxed);
    if (present == nullptr) return;
    if (present == entry) {
      table->slots[i].store(Removed(), std::memory_order_release);
      return;
    }
  }
}

template <typename Entry>
void ProbeTable<Entry>::Clear() {
  current_.store(nullptr, std::memory_order_release);
  tables_.clear();
  used_ = 0;
}

#endif  // VAR_MANAGE_CELL_INDEX_H_
