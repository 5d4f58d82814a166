// record_check.cpp: the name syntax and the field lengths.
//
// Letters and digits are ASCII only, tested by range rather than with the C
// library's classifiers, whose answers depend on the locale.
#include "manage/record_check.h"

#include <cstring>

namespace {

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

bool IsNameStart(unsigned char c) { return IsLetter(c) || c == '_'; }

bool IsNamePart(unsigned char c) { return IsNameStart(c) || IsDigit(c); }

// The syntax is checked up to the terminator, or to the end of the field when
// it holds none.
bool NameSyntaxHolds(const char (&name)[VAR_NAME_SIZE]) {
  if (!IsNameStart(name[0])) return false;
  for (int i = 1; i < VAR_NAME_SIZE && name[i] != '\0'; ++i)
    if (!IsNamePart(name[i])) return false;
  return true;
}

bool Terminated(const char *field, size_t size) { return strnlen(field, size) < size; }

}  // namespace

int32_t CheckRecord(const var_info *record) {
  if (record == nullptr) return VAR_ERR_PARAM;
  if (!NameSyntaxHolds(record->name)) return VAR_ERR_BAD_NAME;
  if (!Terminated(record->name, VAR_NAME_SIZE) || !Terminated(record->desc, VAR_DESC_SIZE) ||
      !Terminated(record->initval, VAR_TEXT_SIZE))
    return VAR_ERR_PARAM;
  return VAR_OK;
}
