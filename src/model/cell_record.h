// cell_record.h: a variable's record as its cell keeps it.
//
// The name, description, id and persistence flag are kept as the record
// has them. The initial-value text takes most of a record's 328 bytes and
// seldom more than a few of them, so it is kept as the bytes of its field
// up to the last one that is not zero, within the record itself when they
// are few and in storage of their own when not. Every byte of the field is
// kept that way, the ones behind the terminator included, so a record
// copied out is the record that went in, byte for byte.
#ifndef VAR_MODEL_CELL_RECORD_H_
#define VAR_MODEL_CELL_RECORD_H_

#include <cstdint>

#include "var.h"

class CellRecord {
 public:
  CellRecord() = default;
  ~CellRecord();
  CellRecord(const CellRecord &) = delete;
  CellRecord &operator=(const CellRecord &) = delete;

  // Takes every field of the record. False when memory ran out; the record
  // is then unchanged.
  bool Assign(const var_info &record);
  // The whole record, as Assign took it and later changes left it.
  void CopyTo(var_info *record) const;
  // Writes a text and its terminator over the initial value's field, as a
  // copy into the field would: the bytes behind stay. False when memory ran
  // out; the field is then unchanged.
  bool SetInitval(const char *text);
  // Takes a whole field of VAR_TEXT_SIZE bytes as the initial value.
  bool SetInitvalField(const char *field);
  // The initial value's text.
  const char *initval() const { return capacity_ > kInline ? heap_ : inline_; }

  char name[VAR_NAME_SIZE] = {};
  char desc[VAR_DESC_SIZE] = {};
  int32_t id = 0;
  int32_t persist = 0;

 private:
  // Field bytes held within the record, a terminator among them.
  static constexpr uint16_t kInline = 16;

  // Copies the field's bytes into a buffer of VAR_TEXT_SIZE bytes.
  void ExpandInitval(char *field) const;

  // The field's bytes up to its last that is not zero, and one zero more:
  // at least one byte, so the text is always terminated.
  uint16_t held_ = 1;
  uint16_t capacity_ = kInline;  // of the storage that holds them
  union {
    char inline_[kInline] = {};
    char *heap_;
  };
};

#endif  // VAR_MODEL_CELL_RECORD_H_
