// messages_test.cpp: the format check that Report's sites pass where they
// are called. Each case is decided at compile time; a wrong verdict stops
// the build.
#include "manage/messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/companions.h"
#include "testing/var_test.h"

namespace {

using message_format::Matches;

// Fits: the conversions the message table uses, and the neighbours a
// message may use next.
static_assert(Matches<>("can't read version. pls check."));
static_assert(Matches<>("100%% done"));
static_assert(Matches<const char *>("open file %s error."));
static_assert(Matches<char *>("open file %s error."));
static_assert(Matches<int32_t>("Correct version number:%d"));
static_assert(Matches<const char *, const char *, const char *>("%s: %s. kept as %s."));
static_assert(Matches<double, long, size_t>("%.8lf %ld %zu"));
static_assert(Matches<int, int>("%-5d|%05x"));

// Does not fit: too few or too many arguments, the wrong kind, the wrong
// integer size, a conversion the check does not know.
static_assert(!Matches<>("open file %s error."));
static_assert(!Matches<const char *, const char *>("open file %s error."));
static_assert(!Matches<const char *>("version %d"));
static_assert(!Matches<int>("open file %s error."));
static_assert(!Matches<double>("%d"));
static_assert(!Matches<int64_t>("%d"));
static_assert(!Matches<int>("%ld"));
static_assert(!Matches<const char *>("%ls"));
static_assert(!Matches<void *>("%p"));
static_assert(!Matches<int>("%n"));

TEST(MessageFormatTest, EverySiteOfTheTableTakesWhatItsCallersGive) {
  // The call sites are checked where they stand; this pins the table's own
  // formats to the arguments they were written for.
  EXPECT_TRUE(Matches<const char *>(kSaveOpenFailed.format));
  EXPECT_TRUE((Matches<const char *, const char *, const char *>(kDamagedFileKept.format)));
  EXPECT_TRUE(Matches<int32_t>(kReadBadVersion.format));
  EXPECT_TRUE(Matches<>(kReadNoVersion.format));
}

class RecordReadTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    BindLogLibrary();
  }
  void TearDown() override {
    UnbindLogLibrary();
    VarTest::TearDown();
  }
  RecordingLog log_;
};

// The start-up line is composed by hand; it must be the line that printf
// composes, for every id and for texts that fill their fields.
TEST_F(RecordReadTest, LineIsTheOnePrintfWouldCompose) {
  const std::string name(VAR_NAME_SIZE - 1, 'n');
  const std::string initval(VAR_TEXT_SIZE - 1, '%');
  const struct {
    int32_t id;
    const char *name;
    const char *initval;
  } cases[] = {{101, "speed", "12.5"},
               {0, "cut", ""},
               {-7, "a", "text of 7"},
               {INT32_MIN, name.c_str(), initval.c_str()},
               {INT32_MAX, "b", "%d %s"}};
  for (const auto &c : cases) {
    log_.Clear();
    {
      TraceBatch lines(kTraceInfo);
      InformRecordRead(&lines, c.id, c.name, c.initval);
    }
    Inform("read var:%d name:%s initval:%s", c.id, c.name, c.initval);
    const std::vector<std::string> texts = log_.Texts();
    ASSERT_EQ(texts.size(), 2u) << c.id;
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_EQ(log_.Levels(), (std::vector<int>{5, 5}));
  }
}

}  // namespace
