// cell_index_test.cpp: a name made from a record's field, a word at a time,
// is the name made from its text byte by byte, whatever the field holds
// behind the terminator; otherwise the start-up would enter names that
// lookups never find.
#include "manage/cell_index.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

void ExpectSame(const NameIndex::Name &field, const NameIndex::Name &text,
                const std::string &what) {
  EXPECT_EQ(field.key, text.key) << what;
  EXPECT_EQ(field.fits(), text.fits()) << what;
  for (int i = 0; i < NameIndex::kNameWords; ++i) EXPECT_EQ(field.words[i], text.words[i]) << what;
}

NameIndex::Name OfField(const char (&field)[VAR_NAME_SIZE]) {
  NameIndex::Name name;
  name.SetFromField(field);
  return name;
}

TEST(NameIndexNameTest, AFieldGivesTheNameItsTextGives) {
  for (size_t length = 0; length < VAR_NAME_SIZE; ++length) {
    for (const char behind : {'\0', '\x01', 'x', '\xff'}) {
      char field[VAR_NAME_SIZE];
      memset(field, behind, sizeof field);
      for (size_t i = 0; i < length; ++i) field[i] = static_cast<char>('a' + i % 26);
      field[length] = '\0';
      const std::string what = "length " + std::to_string(length) + " behind " +
                               std::to_string(static_cast<unsigned char>(behind));
      ExpectSame(OfField(field), NameIndex::Name(field), what);
      EXPECT_TRUE(NameIndex::Name(field).fits()) << what;
    }
  }
  char full[VAR_NAME_SIZE];
  memset(full, 'n', sizeof full);  // no terminator: no name of a record
  EXPECT_FALSE(OfField(full).fits());
  EXPECT_NE(NameIndex::Name("ab").key, NameIndex::Name("ba").key);
}

}  // namespace
