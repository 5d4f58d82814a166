// cpvar.cpp: the value cell's operations.
//
// Writes take the cell's sequence lock, so a test and toggle (wait) or a
// conversion and store is atomic with respect to every other operation on the
// same variable, and to nothing else. Reads take no lock: they load the value
// between two looks at the sequence and load again if a write came between,
// so a reader never sees a torn or mixed value. A change is announced within
// the write's hold; the dirty mark is set after it, as an atomic flag.
#include "model/cpvar.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "halvex.h"
#include "model/value_text.h"
#include "platform/process_barrier.h"
#include "platform/zero_bytes.h"

// The record crosses the library's boundary and lies in the variable file
// byte for byte, so its layout is fixed.
static_assert(sizeof(var_info) == 328, "var_info is 328 bytes");
static_assert(offsetof(var_info, name) == 0 && offsetof(var_info, desc) == 32 &&
                  offsetof(var_info, initval) == 64 && offsetof(var_info, id) == 320 &&
                  offsetof(var_info, persist) == 324,
              "var_info fields lie at their fixed offsets");
static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == 8 &&
                  alignof(std::atomic<uint64_t>) == 8,
              "a text's words lie back to back, so strval() reads them as characters");
static_assert(std::atomic<double>::is_always_lock_free, "reals are stored without a lock");

namespace {

// A real closer than this to its nearest integer is stored as that integer.
constexpr double kIntegralTolerance = 1e-5;

constexpr size_t kWordSize = sizeof(uint64_t);
// The words of a whole text field.
constexpr uint32_t kFieldWords = VAR_TEXT_SIZE / kWordSize;
static_assert(VAR_TEXT_SIZE % kWordSize == 0, "the text field is whole words");

// The words a first text of this length is given: its own and its
// terminator's, rounded up to a power of two.
uint32_t FirstBlockWords(size_t length) {
  uint32_t words = 1;
  while (words * kWordSize <= length) words *= 2;
  return words;
}

// Formats a value as gets() gives it.
void FormatValue(int32_t type, int32_t integer, double real, const char *text, char *buffer) {
  switch (type) {
    case VAR_TYPE_STRING: comm_strcpy(buffer, text, 0); break;
    case VAR_TYPE_INT: FormatInteger(integer, buffer); break;
    default: FormatReal(real, buffer); break;
  }
}

}  // namespace

void ChangeText(const VariableChange &change, char *buffer) {
  FormatValue(change.type, change.integer, change.real, change.text, buffer);
}

// The storage of a text: a header, then the words. The bytes of the words
// are the text field as it always was: the text, its terminator, and
// behind it whatever the longer texts before it left.
struct cpvar::TextBlock {
  // Null when memory ran out.
  static TextBlock *New(uint32_t words) {
    static_assert(sizeof(TextBlock) % alignof(std::atomic<uint64_t>) == 0,
                  "a block's words follow its header aligned");
    void *memory = ::operator new(sizeof(TextBlock) + words * kWordSize, std::nothrow);
    if (memory == nullptr) return nullptr;
    TextBlock *block = new (memory) TextBlock(words);
    for (uint32_t i = 0; i < words; ++i) new (&block->Words()[i]) std::atomic<uint64_t>(0);
    return block;
  }
  // Frees this block and every one it replaced.
  static void Delete(TextBlock *block) {
    while (block != nullptr) {
      TextBlock *replaced = block->replaced;
      block->~TextBlock();
      ::operator delete(block);
      block = replaced;
    }
  }

  std::atomic<uint64_t> *Words() { return reinterpret_cast<std::atomic<uint64_t> *>(this + 1); }
  const std::atomic<uint64_t> *Words() const {
    return reinterpret_cast<const std::atomic<uint64_t> *>(this + 1);
  }
  const char *Chars() const { return reinterpret_cast<const char *>(Words()); }

  const uint32_t words;
  // The block this one replaced, kept for readers that may still load it.
  TextBlock *replaced = nullptr;

 private:
  explicit TextBlock(uint32_t size) : words(size) {}
};

// A text cut to fit the field, as the words that change: every word up to
// the one that holds the terminator. The bytes behind the terminator in
// that last word are the ones the storage holds already; keep marks them.
struct cpvar::PreparedText {
  explicit PreparedText(const char *text) {
    const size_t length = strnlen(text, VAR_TEXT_SIZE - 1);
    last = static_cast<uint32_t>(length / kWordSize);
    char bytes[VAR_TEXT_SIZE] = {};
    memcpy(bytes, text, length);
    memcpy(words, bytes, (last + 1) * kWordSize);
    const size_t kept_bytes = kWordSize - 1 - length % kWordSize;
    // Little-endian: the bytes behind the terminator are the word's high ones.
    keep = kept_bytes == 0 ? 0 : ~0ull << ((kWordSize - kept_bytes) * 8);
  }
  // The words a first storage for this text needs.
  uint32_t FirstWords() const { return FirstBlockWords(last * kWordSize); }

  uint64_t words[kFieldWords];
  uint32_t last;  // the word that holds the terminator
  uint64_t keep;
};

cpvar::cpvar(std::atomic<bool> &dirty, const ChangeSignal &changes)
    : type_(VAR_TYPE_STRING),
      ival_(0),
      dval_(0.0),
      locked_(false),
      text_(nullptr),
      changes_(changes),
      dirty_(dirty) {}

cpvar::~cpvar() { TextBlock::Delete(text_.load(std::memory_order_relaxed)); }

int32_t cpvar::type() { return type_.load(std::memory_order_acquire); }

void cpvar::lock() { SetLocked(true); }

void cpvar::unlock() { SetLocked(false); }

// Inside the write lock, so that the flag's change is announced in its
// place among the value's; the value itself does not change.
void cpvar::SetLocked(bool locked) {
  SequenceWrite write(sequence_, ClaimOf(SequenceLock::Claim::kClaim));
  write.Unchanged();
  if (locked_.exchange(locked) != locked)
    Announce(locked ? ChangeKind::kLocked : ChangeKind::kUnlocked);
}

bool cpvar::islock() { return locked_.load(); }

bool cpvar::persistent() { return std::atomic_ref<int32_t>(info.persist).load() != 0; }

void cpvar::set_persist(int32_t persist) { std::atomic_ref<int32_t>(info.persist).store(persist); }

// Inline and cheap while nobody listens; the formatting stays out of line.
inline void cpvar::Announce(ChangeKind kind) {
  ChangeListener *listener = changes_.listener();
  ChangeListener *journal = changes_.journal();
  // The journal keeps the values of persistent variables only, and no lock
  // flags; the rest costs it nothing.
  if (journal != nullptr && kind != ChangeKind::kCreated && kind != ChangeKind::kUpdated &&
      (kind == ChangeKind::kLocked || kind == ChangeKind::kUnlocked || !persistent()))
    journal = nullptr;
  if ((listener != nullptr || journal != nullptr) && enlisted_) AnnounceTo(listener, journal, kind);
}

void cpvar::AnnounceTo(ChangeListener *listener, ChangeListener *journal, ChangeKind kind) {
  const int32_t type = type_.load(std::memory_order_relaxed);
  char text[VAR_TEXT_SIZE];
  VariableChange change = {kind, this, id_, type, nullptr, 0, 0.0, info.name};
  if (type == VAR_TYPE_STRING) {
    LoadText(text);
    change.text = text;
  } else {
    change.integer = ival_.load(std::memory_order_relaxed);
    change.real = dval_.load(std::memory_order_relaxed);
  }
  if (journal != nullptr) journal->VariableChanged(change);
  if (listener != nullptr) listener->VariableChanged(change);
}

// The registry's holds leave the lock's owner owning.
void cpvar::AnnounceRecord(ChangeKind kind) {
  SequenceWrite write(sequence_, SequenceLock::Claim::kLeave);
  write.Unchanged();
  Announce(kind);
}

void cpvar::AnnounceUpdate(const char *name) {
  SequenceWrite write(sequence_, SequenceLock::Claim::kLeave);
  write.Unchanged();
  comm_strcpy(info.name, name, 0);
  Announce(ChangeKind::kUpdated);
}

// Writers on many threads would all store into the one dirty mark and fight
// over its cache line; a writer that finds it set leaves it. That is safe
// against a save that clears the mark meanwhile: either the save finds this
// write's hold (and waits for its value) or this load sees the cleared mark
// and sets it. For a hold taken by the exchange, because that exchange and
// this load are sequentially consistent, as are the save's clearing and its
// first look at each sequence; for an owner's hold, because the save runs
// the process barrier between the two, and the compiler keeps this load
// behind the hold's stores (SequenceLock::Unlock).
void cpvar::Written() {
  HotSideBarrier();
  if (persistent() && !dirty_.load()) dirty_.store(true);
}

void cpvar::StoreInt(int32_t value) {
  type_.store(VAR_TYPE_INT, std::memory_order_release);
  ival_.store(value, std::memory_order_release);
}

void cpvar::StoreReal(double value) {
  const int32_t nearest = double_to_int(value);
  const double difference = value - nearest;
  // Both comparisons fail for NaN and infinities, which stay reals.
  if (difference < kIntegralTolerance && difference > -kIntegralTolerance) {
    StoreInt(nearest);
    return;
  }
  type_.store(VAR_TYPE_DOUBLE, std::memory_order_release);
  dval_.store(value, std::memory_order_release);
}

// The new block starts as a copy of the old one, bytes behind the
// terminator included, and is published whole by the pointer's store.
void cpvar::ReplaceText(TextBlock *block) {
  TextBlock *old = text_.load(std::memory_order_relaxed);
  if (old != nullptr) {
    for (uint32_t i = 0; i < old->words; ++i)
      block->Words()[i].store(old->Words()[i].load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
  }
  block->replaced = old;
  text_.store(block, std::memory_order_release);
}

// Only the words that change are stored. An empty text in a cell that
// never held one needs no storage: no storage reads as the empty text.
bool cpvar::StoreText(const PreparedText &text, TextBlock *&spare) {
  TextBlock *block = text_.load(std::memory_order_relaxed);
  if (block == nullptr && text.last == 0 && text.words[0] == 0) {
    type_.store(VAR_TYPE_STRING, std::memory_order_release);
    return true;
  }
  if (block == nullptr || block->words <= text.last) {
    const uint32_t words = block == nullptr ? text.FirstWords() : kFieldWords;
    if (spare == nullptr || spare->words < words) return false;
    ReplaceText(spare);
    block = spare;
    spare = nullptr;
  }
  type_.store(VAR_TYPE_STRING, std::memory_order_release);
  std::atomic<uint64_t> *words = block->Words();
  for (uint32_t i = 0; i <= text.last; ++i) {
    const uint64_t present = words[i].load(std::memory_order_relaxed);
    const uint64_t word = i < text.last ? text.words[i] : text.words[i] | (present & text.keep);
    if (word != present) words[i].store(word, std::memory_order_release);
  }
  return true;
}

void cpvar::LoadText(char *buffer) const {
  const TextBlock *block = text_.load(std::memory_order_acquire);
  if (block == nullptr) {
    buffer[0] = '\0';
    return;
  }
  const std::atomic<uint64_t> *words = block->Words();
  for (uint32_t i = 0; i < block->words; ++i) {
    const uint64_t word = words[i].load(std::memory_order_acquire);
    memcpy(buffer + i * kWordSize, &word, kWordSize);
    if (HoldsTerminator(word)) return;
  }
  // Only a read that a write overlapped ends here; it is read again, but
  // the copy must still end within the buffer.
  buffer[block->words * kWordSize - 1] = '\0';
}

int32_t cpvar::seti(int32_t value) { return SetInt(value, SequenceLock::Claim::kClaim); }

int32_t cpvar::setd(double value) { return SetReal(value, SequenceLock::Claim::kClaim); }

int32_t cpvar::sets(const char *text) { return SetValue(text, SequenceLock::Claim::kClaim); }

int32_t cpvar::SetInt(int32_t value, SequenceLock::Claim claim) {
  {
    SequenceWrite write(sequence_, ClaimOf(claim));
    StoreInt(value);
    Announce(ChangeKind::kWritten);
  }
  Written();
  return VAR_OK;
}

int32_t cpvar::SetReal(double value, SequenceLock::Claim claim) {
  {
    SequenceWrite write(sequence_, ClaimOf(claim));
    StoreReal(value);
    Announce(ChangeKind::kWritten);
  }
  Written();
  return VAR_OK;
}

// The text is classified and converted before any lock is taken.
int32_t cpvar::SetValue(const char *text, SequenceLock::Claim claim) {
  if (text == nullptr) return VAR_ERR_PARAM;
  switch (get_str_type(text, 0)) {
    case STR_NOT_NUMBER: return SetText(text, claim);
    case STR_INTEGER: return SetInt(IntegerOfText(text), claim);
    default: return SetReal(RealOfText(text), claim);
  }
}

// The storage the text will need is made before the lock, from a look at
// the storage without it; a writer that raced and grew it first leaves
// this spare unused, and one that outgrew the look makes it under the lock,
// which is rare.
int32_t cpvar::SetText(const char *text, SequenceLock::Claim claim) {
  const PreparedText prepared(text);
  const TextBlock *seen = text_.load(std::memory_order_acquire);
  TextBlock *spare = nullptr;
  if (seen == nullptr && (prepared.last > 0 || prepared.words[0] != 0))
    spare = TextBlock::New(prepared.FirstWords());
  else if (seen != nullptr && seen->words <= prepared.last)
    spare = TextBlock::New(kFieldWords);
  bool stored;
  {
    SequenceWrite write(sequence_, ClaimOf(claim));
    stored = StoreText(prepared, spare);
    if (!stored) {
      TextBlock::Delete(spare);
      spare = TextBlock::New(kFieldWords);
      stored = spare != nullptr && StoreText(prepared, spare);
    }
    if (stored)
      Announce(ChangeKind::kWritten);
    else
      write.Unchanged();
  }
  TextBlock::Delete(spare);
  if (!stored) return VAR_ERR_PARAM;
  Written();
  return VAR_OK;
}

// The test and the toggle happen under one hold of the cell's lock, so of
// several callers waiting for the value the variable holds, exactly one
// succeeds. A wait never marks the registry dirty.
int32_t cpvar::wait(int32_t expected) {
  {
    SequenceWrite write(sequence_, ClaimOf(SequenceLock::Claim::kClaim));
    if (type_.load(std::memory_order_relaxed) != VAR_TYPE_INT ||
        ival_.load(std::memory_order_relaxed) != expected) {
      write.Unchanged();
      return VAR_ERR_WAIT;
    }
    ival_.store(!expected, std::memory_order_release);
    Announce(ChangeKind::kWaited);
  }
  return VAR_OK;
}

int32_t cpvar::geti() {
  int32_t value;
  SequenceRead read(sequence_);
  do {
    switch (type_.load(std::memory_order_acquire)) {
      case VAR_TYPE_INT: value = ival_.load(std::memory_order_acquire); break;
      case VAR_TYPE_DOUBLE: value = double_to_int(dval_.load(std::memory_order_acquire)); break;
      default: value = 0; break;
    }
  } while (read.Again());
  return value;
}

double cpvar::getd() {
  double value;
  SequenceRead read(sequence_);
  do {
    switch (type_.load(std::memory_order_acquire)) {
      case VAR_TYPE_INT: value = ival_.load(std::memory_order_acquire); break;
      case VAR_TYPE_DOUBLE: value = dval_.load(std::memory_order_acquire); break;
      default: value = 0.0; break;
    }
  } while (read.Again());
  return value;
}

// A text already in its final block is answered at once; otherwise it is
// moved there, as a write that changes nothing. Only when memory for the
// block runs out does the answer fall short: the text's present storage
// (which a longer text may leave behind, still readable) or, with none,
// an empty text.
const char *cpvar::strval() {
  const TextBlock *block = text_.load(std::memory_order_acquire);
  if (block != nullptr && block->words == kFieldWords) return block->Chars();
  return PinText();
}

const char *cpvar::PinText() {
  static const char kNoText[1] = "";
  TextBlock *full = TextBlock::New(kFieldWords);
  const char *answer;
  {
    SequenceWrite write(sequence_, SequenceLock::Claim::kLeave);
    write.Unchanged();
    const TextBlock *block = text_.load(std::memory_order_relaxed);
    if (block == nullptr || block->words < kFieldWords) {
      if (full != nullptr) {
        ReplaceText(full);
        block = full;
        full = nullptr;
      }
    }
    answer = block != nullptr ? block->Chars() : kNoText;
  }
  TextBlock::Delete(full);
  return answer;
}

// The value is read whole into a buffer of the cell's own and formatted only
// once the read proved consistent, so the caller's buffer receives exactly
// what the old copy under a lock gave: the text and its terminator, nothing
// behind it.
int32_t cpvar::gets(char *buffer) {
  if (buffer == nullptr) return VAR_ERR_PARAM;
  ReadTyped(buffer);
  return VAR_OK;
}

int32_t cpvar::ReadTyped(char *buffer) {
  char text[VAR_TEXT_SIZE];
  int32_t type;
  int32_t integer = 0;
  double real = 0.0;
  SequenceRead read(sequence_);
  do {
    type = type_.load(std::memory_order_acquire);
    switch (type) {
      case VAR_TYPE_STRING: LoadText(text); break;
      case VAR_TYPE_INT: integer = ival_.load(std::memory_order_acquire); break;
      default: real = dval_.load(std::memory_order_acquire); break;
    }
  } while (read.Again());
  FormatValue(type, integer, real, text, buffer);
  return type;
}
