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

#include "halvex.h"
#include "model/value_text.h"

// The record crosses the library's boundary and lies in the variable file
// byte for byte, so its layout is fixed.
static_assert(sizeof(var_info) == 328, "var_info is 328 bytes");
static_assert(offsetof(var_info, name) == 0 && offsetof(var_info, desc) == 32 &&
                  offsetof(var_info, initval) == 64 && offsetof(var_info, id) == 320 &&
                  offsetof(var_info, persist) == 324,
              "var_info fields lie at their fixed offsets");
static_assert(std::atomic<uint64_t>::is_always_lock_free && sizeof(std::atomic<uint64_t>) == 8,
              "the text value's words lie back to back, so strval() reads them as characters");
static_assert(std::atomic<double>::is_always_lock_free, "reals are stored without a lock");

namespace {

// A real closer than this to its nearest integer is stored as that integer.
constexpr double kIntegralTolerance = 1e-5;

constexpr size_t kWordSize = sizeof(uint64_t);

// True when one of the word's bytes is zero.
bool HoldsTerminator(uint64_t word) {
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  return ((word - kLowBits) & ~word & kHighBits) != 0;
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

cpvar::cpvar(std::atomic<bool> &dirty, const ChangeSignal &changes)
    : info{},
      dirty_(dirty),
      changes_(changes),
      type_(VAR_TYPE_STRING),
      locked_(false),
      ival_(0),
      dval_(0.0),
      sval_{} {}

int32_t cpvar::type() { return type_.load(std::memory_order_acquire); }

void cpvar::lock() { SetLocked(true); }

void cpvar::unlock() { SetLocked(false); }

// Inside the write lock, so that the flag's change is announced in its
// place among the value's; the value itself does not change.
void cpvar::SetLocked(bool locked) {
  SequenceWrite write(sequence_);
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
  // flags; the rest costs it nothing, not even the formatting.
  if (journal != nullptr && kind != ChangeKind::kCreated && kind != ChangeKind::kUpdated &&
      (kind == ChangeKind::kLocked || kind == ChangeKind::kUnlocked || !persistent()))
    journal = nullptr;
  if ((listener != nullptr || journal != nullptr) && enlisted_) AnnounceTo(listener, journal, kind);
}

void cpvar::AnnounceTo(ChangeListener *listener, ChangeListener *journal, ChangeKind kind) {
  const int32_t type = type_.load(std::memory_order_relaxed);
  char value[VAR_TEXT_SIZE];
  if (type == VAR_TYPE_STRING)
    LoadText(value);
  else
    FormatValue(type, ival_.load(std::memory_order_relaxed), dval_.load(std::memory_order_relaxed),
                nullptr, value);
  const VariableChange change{kind, this, info.id, type, value, info.name};
  if (journal != nullptr) journal->VariableChanged(change);
  if (listener != nullptr) listener->VariableChanged(change);
}

void cpvar::AnnounceRecord(ChangeKind kind) {
  SequenceWrite write(sequence_);
  write.Unchanged();
  Announce(kind);
}

void cpvar::AnnounceUpdate(const char *name) {
  SequenceWrite write(sequence_);
  write.Unchanged();
  comm_strcpy(info.name, name, 0);
  Announce(ChangeKind::kUpdated);
}

// Writers on many threads would all store into the one dirty mark and fight
// over its cache line; a writer that finds it set leaves it. That is safe
// against a save that clears the mark meanwhile: the write's last store
// (the sequence's) and this load are sequentially consistent, as are the
// save's clearing exchange and its reads of the sequence, so either the save
// reads this write's value or this load sees the cleared mark and sets it.
void cpvar::Written() {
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

// The text is cut to fit and copied over the old one up to its terminator;
// the bytes behind the terminator stay as they were, and only the words
// that change are stored.
void cpvar::StoreText(const char *text) {
  char words[VAR_TEXT_SIZE];
  for (int i = 0; i < kTextWords; ++i) {
    const uint64_t word = sval_[i].load(std::memory_order_relaxed);
    memcpy(words + i * kWordSize, &word, kWordSize);
  }
  comm_strncpy(words, text, VAR_TEXT_SIZE, 0);
  const size_t last = strlen(words) / kWordSize;
  type_.store(VAR_TYPE_STRING, std::memory_order_release);
  for (size_t i = 0; i <= last; ++i) {
    uint64_t word;
    memcpy(&word, words + i * kWordSize, kWordSize);
    if (word != sval_[i].load(std::memory_order_relaxed))
      sval_[i].store(word, std::memory_order_release);
  }
}

void cpvar::LoadText(char *buffer) const {
  for (int i = 0; i < kTextWords; ++i) {
    const uint64_t word = sval_[i].load(std::memory_order_acquire);
    memcpy(buffer + i * kWordSize, &word, kWordSize);
    if (HoldsTerminator(word)) return;
  }
}

int32_t cpvar::seti(int32_t value) {
  {
    SequenceWrite write(sequence_);
    StoreInt(value);
    Announce(ChangeKind::kWritten);
  }
  Written();
  return VAR_OK;
}

int32_t cpvar::setd(double value) {
  {
    SequenceWrite write(sequence_);
    StoreReal(value);
    Announce(ChangeKind::kWritten);
  }
  Written();
  return VAR_OK;
}

int32_t cpvar::sets(const char *text) {
  if (text == nullptr) return VAR_ERR_PARAM;
  {
    SequenceWrite write(sequence_);
    switch (get_str_type(text, 0)) {
      case STR_NOT_NUMBER: StoreText(text); break;
      case STR_INTEGER: StoreInt(IntegerOfText(text)); break;
      default: StoreReal(RealOfText(text)); break;
    }
    Announce(ChangeKind::kWritten);
  }
  Written();
  return VAR_OK;
}

// The test and the toggle happen under one hold of the cell's lock, so of
// several callers waiting for the value the variable holds, exactly one
// succeeds. A wait never marks the registry dirty.
int32_t cpvar::wait(int32_t expected) {
  {
    SequenceWrite write(sequence_);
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
  for (;;) {
    const uint32_t begun = sequence_.ReadBegin();
    int32_t value = 0;
    switch (type_.load(std::memory_order_acquire)) {
      case VAR_TYPE_INT: value = ival_.load(std::memory_order_acquire); break;
      case VAR_TYPE_DOUBLE: value = double_to_int(dval_.load(std::memory_order_acquire)); break;
      default: break;
    }
    if (sequence_.ReadValid(begun)) return value;
  }
}

double cpvar::getd() {
  for (;;) {
    const uint32_t begun = sequence_.ReadBegin();
    double value = 0.0;
    switch (type_.load(std::memory_order_acquire)) {
      case VAR_TYPE_INT: value = ival_.load(std::memory_order_acquire); break;
      case VAR_TYPE_DOUBLE: value = dval_.load(std::memory_order_acquire); break;
      default: break;
    }
    if (sequence_.ReadValid(begun)) return value;
  }
}

const char *cpvar::strval() { return reinterpret_cast<const char *>(sval_); }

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
  for (;;) {
    const uint32_t begun = sequence_.ReadBegin();
    type = type_.load(std::memory_order_acquire);
    switch (type) {
      case VAR_TYPE_STRING: LoadText(text); break;
      case VAR_TYPE_INT: integer = ival_.load(std::memory_order_acquire); break;
      default: real = dval_.load(std::memory_order_acquire); break;
    }
    if (sequence_.ReadValid(begun)) break;
  }
  FormatValue(type, integer, real, text, buffer);
  return type;
}
