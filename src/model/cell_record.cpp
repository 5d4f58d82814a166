// cell_record.cpp: the record's initial-value field in storage sized to it.
#include "model/cell_record.h"

#include <bit>
#include <cstring>
#include <new>

#include "halvex.h"

namespace {

constexpr uint16_t kFieldSize = VAR_TEXT_SIZE;

// The bytes of a field up to and including its last that is not zero. A
// field is mostly zeros, so they are passed over four words at a time; in
// the last stride that holds any, the last word that is not zero and its
// highest byte that is not (the words are little-endian) are found without
// a branch, as their place changes from one text to the next.
uint16_t SignificantBytes(const char *field) {
  constexpr uint16_t kStride = 4 * sizeof(uint64_t);
  static_assert(kFieldSize % kStride == 0, "the field is whole strides");
  static_assert(std::endian::native == std::endian::little, "a word's last byte is its highest");
  uint16_t end = kFieldSize;
  uint64_t words[4];
  for (;; end -= kStride) {
    if (end == 0) return 0;
    memcpy(words, field + end - kStride, sizeof words);
    if ((words[0] | words[1] | words[2] | words[3]) != 0) break;
  }
  const int last = words[3] != 0 ? 3 : words[2] != 0 ? 2 : words[1] != 0 ? 1 : 0;
  const int zero_bytes_above = std::countl_zero(words[last]) / 8;
  return static_cast<uint16_t>(end - kStride + (last + 1) * sizeof(uint64_t) - zero_bytes_above);
}

}  // namespace

CellRecord::~CellRecord() {
  if (capacity_ > kInline) delete[] heap_;
}

bool CellRecord::Assign(const var_info &record) {
  if (!SetInitvalField(record.initval)) return false;
  memcpy(name, record.name, sizeof name);
  memcpy(desc, record.desc, sizeof desc);
  id = record.id;
  persist = record.persist;
  return true;
}

void CellRecord::CopyTo(var_info *record) const {
  memcpy(record->name, name, sizeof name);
  memcpy(record->desc, desc, sizeof desc);
  ExpandInitval(record->initval);
  record->id = id;
  record->persist = persist;
}

void CellRecord::ExpandInitval(char *field) const {
  const uint16_t size = held_ < kFieldSize ? held_ : kFieldSize;
  memcpy(field, initval(), size);
  memset(field + size, 0, kFieldSize - size);
}

bool CellRecord::SetInitval(const char *text) {
  char field[VAR_TEXT_SIZE];
  ExpandInitval(field);
  comm_strcpy(field, text, 0);
  return SetInitvalField(field);
}

// Storage only grows, so a save that rewrites persistent values allocates
// nothing once each has held its longest text.
bool CellRecord::SetInitvalField(const char *field) {
  const uint16_t held = SignificantBytes(field) + 1;
  char *storage = capacity_ > kInline ? heap_ : inline_;
  if (held > capacity_) {
    char *grown = new (std::nothrow) char[held];
    if (grown == nullptr) return false;
    if (capacity_ > kInline) delete[] heap_;
    heap_ = grown;
    capacity_ = held;
    storage = grown;
  }
  memcpy(storage, field, held - 1);
  memset(storage + held - 1, 0, capacity_ - (held - 1));
  held_ = held;
  return true;
}
