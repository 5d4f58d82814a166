// cell_record_test.cpp: the record a cell keeps gives back, byte for byte,
// what it took and what later writes of the initial value left.
#include "model/cell_record.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// An initial-value field: a text, and behind its terminator the bytes that
// a longer text before it left.
struct FieldCase {
  const char *label;
  std::string text;
  std::string behind;  // starts right after the terminator
};

var_info RecordWith(const FieldCase &c) {
  var_info record = {};
  strcpy(record.name, "speed");
  strcpy(record.desc, "motor");
  memcpy(record.initval, c.text.c_str(), c.text.size() + 1);
  memcpy(record.initval + c.text.size() + 1, c.behind.data(), c.behind.size());
  record.id = 101;
  record.persist = 1;
  return record;
}

const FieldCase kFields[] = {
    {"empty", "", ""},
    {"short", "7", ""},
    {"fills the record's own bytes", std::string(15, 'a'), ""},
    {"needs storage of its own", std::string(16, 'b'), ""},
    {"longest", std::string(VAR_TEXT_SIZE - 1, 'c'), ""},
    {"bytes behind", "ab", "cdef"},
    {"bytes behind to the field's end", "", std::string(VAR_TEXT_SIZE - 1, 'z')},
};

TEST(CellRecordTest, CopiesOutWhatItTookByteForByte) {
  for (const FieldCase &c : kFields) {
    const var_info in = RecordWith(c);
    CellRecord record;
    ASSERT_TRUE(record.Assign(in)) << c.label;
    var_info out;
    memset(&out, 0xff, sizeof out);
    record.CopyTo(&out);
    EXPECT_EQ(memcmp(&in, &out, sizeof in), 0) << c.label;
    EXPECT_EQ(std::string(record.initval()), c.text) << c.label;
  }
}

// Wherever the field's last byte that is not zero lies, the bytes up to it
// come back: one byte in a field of zeros, at every place, behind a
// terminator at the start or as the text's own end.
TEST(CellRecordTest, TheLastByteThatIsNotZeroComesBackWherever) {
  for (size_t last = 0; last < VAR_TEXT_SIZE - 1; ++last) {
    for (const bool behind_terminator : {true, false}) {
      var_info in = {};
      if (!behind_terminator) memset(in.initval, 'p', last);
      in.initval[last] = 'q';
      CellRecord record;
      ASSERT_TRUE(record.Assign(in)) << last;
      var_info out;
      memset(&out, 0xff, sizeof out);
      record.CopyTo(&out);
      EXPECT_EQ(memcmp(in.initval, out.initval, sizeof in.initval), 0) << last;
    }
  }
}

// Each write of the initial value lands as a copy into the whole field
// would, whatever storage held the value before: growing, shrinking, and
// back into the bytes of the record itself.
TEST(CellRecordTest, InitialValueWritesKeepTheBytesBehind) {
  for (const FieldCase &first : kFields) {
    for (const FieldCase &second : kFields) {
      var_info expected = RecordWith(first);
      CellRecord record;
      ASSERT_TRUE(record.Assign(expected));
      ASSERT_TRUE(record.SetInitval(second.text.c_str()));
      memcpy(expected.initval, second.text.c_str(), second.text.size() + 1);
      var_info out;
      record.CopyTo(&out);
      EXPECT_EQ(memcmp(&expected, &out, sizeof out), 0) << first.label << " then " << second.label;
      EXPECT_EQ(std::string(record.initval()), second.text);
    }
  }
}

}  // namespace
