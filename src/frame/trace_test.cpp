// trace_test.cpp: the trace bridge: which messages reach the log library,
// with which prefix, and how much room a message has before it is dropped
// whole.
#include "frame/trace.h"

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "frame/companions.h"
#include "testing/var_test.h"

namespace {

// The longest text that is logged, for write_trace and write_trace_text alike: 1023 characters go
// through and 1024 are refused whole.
constexpr int kMessageRoom = 1023;  // characters, prefix included

// Binds the log library before each test and unbinds it before the base fixture is torn down. The
// recording is cleared last in set-up, so that nothing recorded earlier counts towards a test.
class TraceTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    BindLogLibrary();
    log_.Clear();
  }
  void TearDown() override {
    UnbindLogLibrary();
    VarTest::TearDown();
  }

  // Holds the recording log loaded, so that what it recorded survives the
  // unbinding.
  RecordingLog log_;
};

// One write_trace call and what it must leave in the log.
struct PrefixCase {
  int32_t level;
  const char *file;
  int32_t line;
  const char *function;
  const char *logged;  // null: nothing reaches the log
};

// Level -1 is refused outright. Levels 0 to 2 get the prefix, but only with a file: level 1 with a
// null file logs the bare text, as levels 3 and 5 do even when a file is named.
TEST_F(TraceTest, PrefixOnlyForLevelsUpToTwoThatNameAFile) {
  const PrefixCase cases[] = {
      {-1, "manage", 7, "F", nullptr},
      {0, "manage", 7, "F", "File:manage F(Line:7) text"},
      {1, "manage", 358, "CVarManage::ReadCfg", "File:manage CVarManage::ReadCfg(Line:358) text"},
      {2, "manage", 317, "CVarManage::SaveCfg", "File:manage CVarManage::SaveCfg(Line:317) text"},
      {3, "manage", 7, "F", "text"},
      {5, "manage", 7, "F", "text"},
      {1, nullptr, 7, "F", "text"},
      {5, nullptr, 0, nullptr, "text"},
  };
  for (const PrefixCase &c : cases) {
    log_.Clear();
    const int32_t answer = write_trace(c.level, c.file, c.line, c.function, "%s", "text");
    if (c.logged == nullptr) {
      EXPECT_EQ(answer, VAR_ERR_PARAM) << "level " << c.level;
      EXPECT_TRUE(log_.Texts().empty()) << "level " << c.level;
      continue;
    }
    EXPECT_EQ(answer, VAR_OK) << "level " << c.level;
    // Comparing with a one-element list also proves that the message was logged once, not only
    // that it was logged.
    EXPECT_EQ(log_.Texts(), std::vector<std::string>{c.logged}) << "level " << c.level;
    EXPECT_EQ(log_.Levels(), std::vector<int>{c.level}) << "level " << c.level;
  }
}

TEST_F(TraceTest, FormatsItsArguments) {
  EXPECT_EQ(
      write_trace(5, nullptr, 0, nullptr, "read var:%d name:%s initval:%s", 101, "speed", "12.5"),
      VAR_OK);
  EXPECT_EQ(log_.Texts(), std::vector<std::string>{"read var:101 name:speed initval:12.5"});
}

TEST_F(TraceTest, NothingToLogIsRefused) {
  EXPECT_EQ(write_trace(1, "manage", 7, "F", nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "%s", ""), VAR_ERR_PARAM);
  // The prefix alone is no message either.
  EXPECT_EQ(write_trace(1, "manage", 7, "F", "%s", ""), VAR_ERR_PARAM);
  // The log is not cleared between the three calls, so this one check covers them all.
  EXPECT_TRUE(log_.Texts().empty());
}

// The prefix takes its share of the room. Here it is 42 characters long, so with a file 981
// characters of text fit and 982 are dropped; without a file the limits are 1023 and 1024.
TEST_F(TraceTest, MessageThatFillsTheRoomIsLoggedWholeAndOneMoreIsDropped) {
  const std::string prefix = "File:manage CVarManage::SaveCfg(Line:317) ";
  struct {
    const char *file;
    size_t prefix_length;
  } const cases[] = {{"manage", prefix.size()}, {nullptr, 0}};
  for (const auto &c : cases) {
    log_.Clear();
    const std::string fits(kMessageRoom - c.prefix_length, 'x');
    EXPECT_EQ(write_trace(2, c.file, 317, "CVarManage::SaveCfg", "%s", fits.c_str()), VAR_OK);
    const std::string whole = (c.file != nullptr ? prefix : "") + fits;
    EXPECT_EQ(log_.Texts(), std::vector<std::string>{whole});

    log_.Clear();
    const std::string over(kMessageRoom - c.prefix_length + 1, 'x');
    EXPECT_EQ(write_trace(2, c.file, 317, "CVarManage::SaveCfg", "%s", over.c_str()),
              VAR_ERR_PARAM);
    EXPECT_TRUE(log_.Texts().empty()) << "an over-long message must not be cut";
  }
}

// The text is complete as given: even at level 1 it gets no prefix, so all 1023 characters of room
// belong to it.
TEST_F(TraceTest, ComposedTextIsHandedOnAsWriteTraceWouldHandIt) {
  const std::string fits(kMessageRoom, 'x');
  const std::string over(kMessageRoom + 1, 'x');
  const struct {
    int32_t level;
    const char *text;
    bool logged;
  } cases[] = {{5, "read var:1 name:a initval:", true},
               {1, fits.c_str(), true},
               {5, over.c_str(), false},
               {5, "", false},
               {5, nullptr, false},
               {-1, "text", false}};
  for (const auto &c : cases) {
    log_.Clear();
    const int32_t answer = write_trace_text(c.level, c.text);
    EXPECT_EQ(answer, c.logged ? VAR_OK : VAR_ERR_PARAM) << c.level;
    // The list is built from the text only when the case is logged, so the null text is never
    // turned into a string, which would be undefined.
    EXPECT_EQ(log_.Texts(),
              c.logged ? std::vector<std::string>{c.text} : std::vector<std::string>{});
  }
}

// A message added to a batch, copied in or composed in its room.
void AddTo(TraceBatch *batch, const std::string &text, bool in_place) {
  if (!in_place) {
    batch->Add(text.data(), text.size());
    return;
  }
  char *room = batch->Room();
  // No terminating null is copied; the length given to Commit is what tells the batch where the
  // text ends.
  memcpy(room, text.data(), text.size());
  batch->Commit(text.size());
}

// A batch keeps and drops what write_trace_text would, in order, a block at
// a time when the log takes blocks and one by one when it does not, whether
// a message is copied in or composed in place.
TEST_F(TraceTest, ABatchHandsOnWhatWriteTraceTextWouldInOrder) {
  const std::string fits(kMessageRoom, 'f');
  const std::string over(kMessageRoom + 1, 'o');
  // AddTo copies even the over-long text into the room before the batch can refuse it, so the room
  // must take all 1024 bytes.
  static_assert(kMessageRoom + 1 <= kTraceLineSize, "the room holds the longest case");
  // The empty and the 1024-character text drop out, which leaves three. The last one must arrive
  // with its "%s" untouched, since added text is not a format.
  const std::vector<std::string> added = {"read var:1 name:a initval:", "", over, fits, "%s last"};
  const std::vector<std::string> kept = {added[0], fits, added[4]};
  // Remembered because the rounds without blocks set the pointer to null, and the next round with
  // blocks needs it back.
  const auto traces_many = companions.log.traces_many;
  for (const bool in_place : {false, true}) {
    for (const bool blocks : {true, false}) {
      log_.Clear();
      // Without it, a log library of an older build.
      companions.log.traces_many = blocks ? traces_many : nullptr;
      {
        // The inner scope matters: the batch hands on what it still holds when it is destroyed, so
        // the log is compared only after that.
        TraceBatch batch(5);
        ASSERT_TRUE(batch.kept());
        for (const std::string &text : added) AddTo(&batch, text, in_place);
        if (blocks) {
          EXPECT_TRUE(log_.Texts().empty()) << "handed on before a flush";
        }
      }
      EXPECT_EQ(log_.Texts(), kept) << blocks << in_place;
      EXPECT_EQ(log_.Levels(), std::vector<int>(kept.size(), 5));
      // The three kept messages fit in one block, so a single call must carry them.
      EXPECT_EQ(log_.Blocks(), blocks ? 1 : 0);
    }
  }
}

// More than a block holds goes in several, none lost or reordered.
TEST_F(TraceTest, ABatchLargerThanABlockGoesInSeveral) {
  // Enough to overflow a block: the texts come to 45780 characters together.
  constexpr int kMessages = 2000;
  std::vector<std::string> added;
  {
    TraceBatch batch(5);
    for (int i = 0; i < kMessages; ++i) {
      added.push_back("read var:" + std::to_string(i) + " name:v" + std::to_string(i));
      // Mixes both ways in one batch: message 0 is copied in, 1 and 2 are composed in place, 3 is
      // copied in again, and so on.
      AddTo(&batch, added.back(), i % 3 != 0);
    }
  }
  EXPECT_EQ(log_.Texts(), added);
  EXPECT_GT(log_.Blocks(), 1);
}

TEST_F(TraceTest, PrefixThatFillsTheBufferDropsTheMessage) {
  // At 1123 characters the function name alone exceeds the room, so the short text cannot save the
  // message, and no cut prefix may be logged either.
  const std::string function(kMessageRoom + 100, 'f');
  EXPECT_EQ(write_trace(1, "manage", 7, function.c_str(), "%s", "text"), VAR_ERR_PARAM);
  EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(TraceTest, ConcurrentMessagesArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kMessagesEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, so text mixed from two threads would match no
      // expected message.
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kMessagesEach; ++i)
        write_trace(1, "manage", i, "CVarManage::ReadCfg", "%d:%s", t, body.c_str());
    });
  }
  for (std::thread &thread : threads) thread.join();

  // Threads may interleave in any order, so the messages are compared as a set; thread and line
  // number make all 800 distinct.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kMessagesEach; ++i)
      expected.insert("File:manage CVarManage::ReadCfg(Line:" + std::to_string(i) + ") " +
                      std::to_string(t) + ":" + std::string(300, static_cast<char>('a' + t)));
  const std::vector<std::string> texts = log_.Texts();
  // The count catches a message logged twice, which the set comparison would hide.
  EXPECT_EQ(texts.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()), expected);
}

// No recording log is held here: the library must find none.
class TraceWithoutLogTest : public VarTest {};

TEST_F(TraceWithoutLogTest, EveryMessageIsRefusedWithoutTheLogLibrary) {
  // Must come before the binding, which then has no library to find.
  UseLibraries({});
  BindLogLibrary();
  EXPECT_EQ(companions.log.traces, nullptr);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "%s", "text"), VAR_ERR_PARAM);
  EXPECT_EQ(write_trace(1, "manage", 358, "CVarManage::ReadCfg", "%s", "text"), VAR_ERR_PARAM);
}

TEST_F(TraceWithoutLogTest, UnbindingSilencesTheBridge) {
  BindLogLibrary();
  ASSERT_NE(companions.log.traces, nullptr);
  // Shows that the bridge worked while bound, so the refusal at the end is due to the unbinding.
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "%s", "text"), VAR_OK);
  UnbindLogLibrary();
  EXPECT_EQ(companions.log.handle, SYS_NO_LIBRARY);
  EXPECT_EQ(companions.log.traces, nullptr);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "%s", "text"), VAR_ERR_PARAM);
}

}  // namespace
