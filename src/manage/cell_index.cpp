// cell_index.cpp: hashing, and the name index's lookups, growth and renames.
#include "manage/cell_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <thread>

#include "halvex.h"
#include "platform/zero_bytes.h"

namespace {

constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
// Tries of a lookup that found nothing while entries moved, before it waits
// for the move to end.
constexpr int kLookupTries = 4;
// Steps of a walk between its looks at whether entries moved under it, so
// that a walk that renames keep leading on ends.
constexpr size_t kStepsBetweenLooks = 64;
constexpr size_t kFirstBuckets = 64;
// Buckets for each entry at least: with two, a lookup passes over another
// entry (another cache line) once in four.
constexpr size_t kBucketsPerEntry = 2;

// Multiplies by the golden ratio and folds the high half in: every bit of
// the word reaches the low bits that pick a bucket.
uint64_t Mix(uint64_t word) {
  const uint64_t product = word * kGoldenRatio;
  return product ^ (product >> 29);
}

}  // namespace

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
  const uint32_t bits = static_cast<uint32_t>(id);
  const uint64_t mixed = static_cast<uint64_t>(bits >> kRunBits) * kGoldenRatio;
  return static_cast<size_t>(((mixed ^ (mixed >> 32)) << kRunBits) | (bits & kRunMask));
}

// The name is hashed once per call, a word at a time: a name has 31
// characters at most, so four words at most.
NameIndex::Name::Name(const char *text) {
  // Byte by byte, as a name is short and may end anywhere in memory: a
  // word-wide read could pass its end.
  size_t length = 0;
  for (; length < VAR_NAME_SIZE && text[length] != '\0'; ++length)
    words[length / sizeof(uint64_t)] |=
        static_cast<uint64_t>(static_cast<unsigned char>(text[length]))
        << (length % sizeof(uint64_t) * 8);
  Seal(length);
}

// The words as they lie in the field (integers are little-endian here, as
// the byte-by-byte build makes them), with the bytes from the terminator on
// cleared.
// The first zero byte of a word is the lowest one the zero-byte test marks
// (a byte above a zero may be marked too, by the borrow); the bytes from it
// on, and every word after it, are cleared.
void NameIndex::Name::SetFromField(const char (&field)[VAR_NAME_SIZE]) {
  memcpy(words, field, sizeof words);
  size_t length = VAR_NAME_SIZE;
  for (size_t i = 0; i < kNameWords; ++i) {
    if (length < VAR_NAME_SIZE) {
      words[i] = 0;
      continue;
    }
    const uint64_t zeros = ZeroBytes(words[i]);
    if (zeros == 0) continue;
    const unsigned kept = static_cast<unsigned>(std::countr_zero(zeros)) / 8;
    length = i * sizeof(uint64_t) + kept;
    words[i] &= (uint64_t{1} << (kept * 8)) - 1;
  }
  key = kNoKey;
  Seal(length);
}

void NameIndex::Name::Seal(size_t length) {
  if (length >= VAR_NAME_SIZE) return;
  uint64_t hash = length + 1;
  for (size_t i = 0; i <= length / sizeof(uint64_t); ++i) hash = Mix(hash ^ words[i]);
  // The low bits hold the length plus one, so no key is kNoKey.
  key = (hash << kLengthBits) | (length + 1);
}

// The one writer rewrites a name only within a rename, while the moves
// counter is odd, or before the entry is linked at all. As in the value
// cell's sequence lock, the name's stores release and a reader's loads
// acquire, which orders both against the sequence without fences.
void NameIndex::Entry::Write(const Name &name) {
  const uint64_t begun = sequence.load(std::memory_order_relaxed);
  sequence.store(begun + 1, std::memory_order_relaxed);
  key.store(name.key, std::memory_order_release);
  for (int i = 0; i < kNameWords; ++i) words[i].store(name.words[i], std::memory_order_release);
  sequence.store(begun + 2, std::memory_order_release);
}

// A match is checked against the sequence, so that a read torn by a rename
// never makes a name that the entry never held. A mismatch needs no check:
// a read torn by a rename misses only while the moves counter tells the
// lookup to look again.
bool NameIndex::Entry::Holds(const Name &name) const {
  if (key.load(std::memory_order_acquire) != name.key) return false;
  const uint64_t begun = sequence.load(std::memory_order_acquire);
  if ((begun & 1) != 0 || key.load(std::memory_order_acquire) != name.key) return false;
  const size_t length = (name.key & ((1u << Name::kLengthBits) - 1)) - 1;
  for (size_t i = 0; i <= length / sizeof(uint64_t); ++i)
    if (words[i].load(std::memory_order_acquire) != name.words[i]) return false;
  return sequence.load(std::memory_order_relaxed) == begun;
}

cpvar *NameIndex::Search(const Buckets *buckets, const Name &name, uint64_t moves) const {
  const size_t link = buckets->link;
  size_t steps = 0;
  for (const Entry *entry =
           buckets->heads[name.bucket(buckets->mask)].load(std::memory_order_acquire);
       entry != nullptr; entry = entry->next[link].load(std::memory_order_acquire)) {
    if (entry->Holds(name)) return entry->cell;
    if (++steps % kStepsBetweenLooks == 0 && moves_.load(std::memory_order_acquire) != moves)
      return nullptr;
  }
  return nullptr;
}

// Finding nothing is the answer only when no rename moved an entry during
// the walk, nor a growth relinked the links these buckets follow. The
// walk's loads all acquire, so the looks at both counters come after them;
// the writer's changes of links and names all release, so a walk that saw
// one of them sees the counter that the writer raised before making it.
cpvar *NameIndex::Find(const char *text) const {
  const Name name(text);
  if (!name.fits()) return nullptr;
  for (int tries = 0; tries < kLookupTries; ++tries) {
    const uint64_t moves = moves_.load(std::memory_order_acquire);
    const Buckets *buckets = current_.load(std::memory_order_acquire);
    if (buckets == nullptr) return nullptr;
    if ((moves & 1) == 0) {
      cpvar *cell = Search(buckets, name, moves);
      if (cell != nullptr) return cell;
      if (moves_.load(std::memory_order_relaxed) == moves &&
          built_.load(std::memory_order_relaxed) <= buckets->generation + 1)
        return nullptr;
    }
    std::this_thread::yield();
  }
  MutexLock hold(move_lock_);
  const Buckets *buckets = current_.load(std::memory_order_acquire);
  return buckets != nullptr ? Search(buckets, name, moves_.load(std::memory_order_relaxed))
                            : nullptr;
}

cpvar *NameIndex::FindForWriter(const Name &name) const {
  const Entry *entry = FindEntry(name);
  return entry != nullptr ? entry->cell : nullptr;
}

NameIndex::Entry *NameIndex::FindEntry(const Name &name) const {
  const Buckets *buckets = current_.load(std::memory_order_relaxed);
  if (buckets == nullptr || !name.fits()) return nullptr;
  for (Entry *entry = buckets->heads[name.bucket(buckets->mask)].load(std::memory_order_relaxed);
       entry != nullptr; entry = entry->next[buckets->link].load(std::memory_order_relaxed)) {
    if (entry->Holds(name)) return entry;
  }
  return nullptr;
}

bool NameIndex::Reserve() {
  if (spare_ == nullptr) spare_ = entries_.New();
  if (spare_ == nullptr) return false;
  try {
    ReserveFor(1);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void NameIndex::ReserveFor(size_t more) {
  const Buckets *buckets = current_.load(std::memory_order_relaxed);
  const size_t wanted = (count_ + more) * kBucketsPerEntry;
  if (buckets == nullptr || wanted > buckets->mask + 1) Grow(wanted);
  // Not needed for correctness: each Reserve still makes its own entry.
  if (more > 1) entries_.Reserve(more);
}

// The new buckets are filled through the links of the generation before
// the current one, which only a lookup still walking buckets that old may
// follow; the counter of builds, raised first, sends it round again.
void NameIndex::Grow(size_t wanted) {
  const Buckets *old = current_.load(std::memory_order_relaxed);
  size_t count = old != nullptr ? (old->mask + 1) * 2 : kFirstBuckets;
  while (count < wanted) count *= 2;
  buckets_.reserve(buckets_.size() + 1);
  const uint64_t generation = built_.load(std::memory_order_relaxed) + 1;
  auto grown = std::make_unique<Buckets>(generation, count);
  built_.store(generation, std::memory_order_relaxed);
  if (old != nullptr) {
    for (size_t b = 0; b <= old->mask; ++b) {
      for (Entry *entry = old->heads[b].load(std::memory_order_relaxed); entry != nullptr;) {
        Entry *next = entry->next[old->link].load(std::memory_order_relaxed);
        Link(grown.get(), entry);
        entry = next;
      }
    }
  }
  buckets_.push_back(std::move(grown));
  // Publishing the whole set at once: a reader sees it filled or not at all.
  current_.store(buckets_.back().get(), std::memory_order_release);
}

void NameIndex::Link(Buckets *buckets, Entry *entry) {
  const uint64_t key = entry->key.load(std::memory_order_relaxed);
  std::atomic<Entry *> &head = buckets->heads[(key >> Name::kLengthBits) & buckets->mask];
  entry->next[buckets->link].store(head.load(std::memory_order_relaxed), std::memory_order_release);
  head.store(entry, std::memory_order_release);
}

void NameIndex::Unlink(Buckets *buckets, Entry *entry) {
  const uint64_t key = entry->key.load(std::memory_order_relaxed);
  std::atomic<Entry *> *link = &buckets->heads[(key >> Name::kLengthBits) & buckets->mask];
  for (Entry *at = link->load(std::memory_order_relaxed); at != entry;
       at = link->load(std::memory_order_relaxed))
    link = &at->next[buckets->link];
  link->store(entry->next[buckets->link].load(std::memory_order_relaxed),
              std::memory_order_release);
}

void NameIndex::Insert(cpvar *cell) { Insert(cell, Name(cell->info.name)); }

void NameIndex::Insert(cpvar *cell, const Name &name) {
  Entry *entry = spare_;
  spare_ = nullptr;
  entry->cell = cell;
  entry->Write(name);
  Link(current_.load(std::memory_order_relaxed), entry);
  ++count_;
}

// The entry leaves its old bucket, takes the new name, and joins the new
// bucket, all while the moves counter is odd: a lookup that walked past
// meanwhile and found nothing looks again. The rewrite of the name is the
// one moment of the rename: before it only the old name finds the cell,
// after it only the new one.
bool NameIndex::Rename(cpvar *cell, const char *old_name, const char *new_name) {
  const Name name(new_name);
  Entry *entry = FindEntry(Name(old_name));
  if (entry == nullptr || entry->cell != cell || !name.fits()) return false;
  Buckets *buckets = current_.load(std::memory_order_relaxed);
  MutexLock hold(move_lock_);
  const uint64_t moves = moves_.load(std::memory_order_relaxed);
  moves_.store(moves + 1, std::memory_order_relaxed);
  Unlink(buckets, entry);
  entry->Write(name);
  Link(buckets, entry);
  moves_.store(moves + 2, std::memory_order_release);
  return true;
}

void NameIndex::Clear() {
  current_.store(nullptr, std::memory_order_release);
  buckets_.clear();
  spare_ = nullptr;
  count_ = 0;
  entries_.Clear();
}
