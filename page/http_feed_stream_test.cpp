// http_feed_stream_test.cpp: the page's event stream over the real registry:
// a snapshot first, changes after it, a fresh snapshot when the follower fell
// behind, and well-formed JSON whatever bytes a value holds.
#include "http_feed_stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/var_test.h"
#include "var.h"

namespace varpage {
namespace {

using nlohmann::json;

// The first Next sends the snapshot without waiting, and a later one with nothing pending must
// return the keep-alive at once, so neither needs time.
constexpr int kNoWait = 0;
// Long enough never to run out before a change that is already there.
constexpr int kWaitForChangeMs = 10000;

struct Message {
  std::string event;
  json data;
};

// Splits one framed message at its two tags. In "event: changes\ndata: []\n\n" the data tag is
// found at 14, so the event is the 7 characters from 7, and the JSON is 25 - 2 - 14 - 7 = 2
// characters long. The JSON escapes its own newlines, so the first data tag is the framing one. A
// keep-alive has neither tag and fails here.
Message Parse(const std::string &text) {
  const std::string event_tag = "event: ", data_tag = "\ndata: ";
  EXPECT_EQ(text.rfind(event_tag, 0), 0u) << text;
  const size_t data = text.find(data_tag);
  EXPECT_NE(data, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << text;
  return {
      text.substr(event_tag.size(), data - event_tag.size()),
      json::parse(text.substr(data + data_tag.size(), text.size() - 2 - data - data_tag.size()))};
}

class FeedStreamTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    var_init();
  }

  // Returns the id that create_var left in the record. The check is an EXPECT because a gtest
  // ASSERT cannot be used in a function that returns a value.
  static int32_t Create(const std::string &name, const std::string &desc,
                        const std::string &initval) {
    var_info record = MakeRecord(name, desc, initval);
    EXPECT_EQ(create_var(&record), VAR_OK);
    return record.id;
  }
};

TEST_F(FeedStreamTest, SendsASnapshotThenEachChangeWithTheRecordOnCreateAndUpdate) {
  const int32_t speed = Create("speed", "<b>fast</b>", "7");
  FeedStream stream(/*writable=*/true);
  ASSERT_TRUE(stream.ok());

  const Message snapshot = Parse(stream.Next(kNoWait));
  ASSERT_EQ(snapshot.event, "snapshot");
  EXPECT_EQ(snapshot.data["write"], true);
  EXPECT_TRUE(snapshot.data["epoch"].is_string());
  ASSERT_EQ(snapshot.data["vars"].size(), 1u);
  EXPECT_EQ(snapshot.data["vars"][0], json({{"id", speed},
                                            {"name", "speed"},
                                            {"desc", "<b>fast</b>"},
                                            {"type", VAR_TYPE_INT},
                                            {"value", "7"},
                                            {"locked", false},
                                            {"persist", false}}));

  // A keep-alive is no event, so its leading colon is checked directly and not through Parse.
  EXPECT_EQ(stream.Next(kNoWait).rfind(":", 0), 0u)
      << "nothing changed: a comment keeps the line alive";

  // Both changes are made before the next read, so they arrive in one message, in order, numbered
  // on from the snapshot's seq.
  ASSERT_EQ(set_var("speed", "12.5"), VAR_OK);
  const int32_t mode = Create("mode", "the mode", "auto");
  Message changes = Parse(stream.Next(kWaitForChangeMs));
  ASSERT_EQ(changes.event, "changes");
  ASSERT_EQ(changes.data.size(), 2u);
  EXPECT_EQ(changes.data[0]["seq"], snapshot.data["seq"].get<uint64_t>() + 1);
  EXPECT_EQ(changes.data[0]["kind"], VAR_CHANGE_WRITE);
  // Writing "12.5" turned the integer variable into a double, and the write's event carries the
  // new type.
  EXPECT_EQ(changes.data[0]["type"], VAR_TYPE_DOUBLE);
  EXPECT_FALSE(changes.data[0].contains("desc")) << "a write leaves the description";
  EXPECT_EQ(changes.data[1]["kind"], VAR_CHANGE_CREATE);
  EXPECT_EQ(changes.data[1]["id"], mode);
  EXPECT_EQ(changes.data[1]["desc"], "the mode");

  var_info record = MakeRecord("renamed", "<i>new</i>", "0");
  // The id picks the variable to update, which lets the same call change its name.
  record.id = speed;
  record.persist = 1;
  ASSERT_EQ(update_var(&record), VAR_OK);
  changes = Parse(stream.Next(kWaitForChangeMs));
  ASSERT_EQ(changes.data.size(), 1u);
  EXPECT_EQ(changes.data[0]["kind"], VAR_CHANGE_UPDATE);
  EXPECT_EQ(changes.data[0]["name"], "renamed");
  EXPECT_EQ(changes.data[0]["desc"], "<i>new</i>");
  EXPECT_EQ(changes.data[0]["persist"], true) << "the page's flags follow an update";
  EXPECT_EQ(changes.data[0]["locked"], false);
}

TEST_F(FeedStreamTest, ASnapshotDescribesEveryVariableBeyondItsFirstRoom) {
  // The first read has room for 256 states and is told of 300, so the stream must grow and read
  // again.
  constexpr int kMany = 300;  // more than the stream's first room
  for (int i = 0; i < kMany; ++i) Create("v" + std::to_string(i), "d" + std::to_string(i), "0");
  FeedStream stream(/*writable=*/false);
  const Message snapshot = Parse(stream.Next(kNoWait));
  ASSERT_EQ(snapshot.data["vars"].size(), static_cast<size_t>(kMany));
  for (const json &v : snapshot.data["vars"]) {
    // Variable "v12" was made with description "d12", so a record paired with the wrong state
    // shows up here.
    EXPECT_EQ(v["desc"], "d" + v["name"].get<std::string>().substr(1)) << v;
  }
}

TEST_F(FeedStreamTest, AnyBytesInAValueStillMakeValidJson) {
  Create("raw", "", "");
  // The byte 0xff is never valid in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The quote,
  // backslash and newline survive because JSON escapes them.
  ASSERT_EQ(set_var("raw", "a\xff\"\\\n</script>"), VAR_OK);
  FeedStream stream(/*writable=*/false);
  const Message snapshot = Parse(stream.Next(kNoWait));
  EXPECT_EQ(snapshot.data["write"], false);
  EXPECT_EQ(snapshot.data["vars"][0]["value"], "a\xEF\xBF\xBD\"\\\n</script>");
}

class SmallJournalStreamTest : public FeedStreamTest {
 protected:
  static constexpr int kJournal = 16;
  void SetUp() override {
    // Must come before the base SetUp, which calls var_init, for the registry to start with this
    // journal size.
    config_.Preset("var", "feed_journal", std::to_string(kJournal).c_str());
    FeedStreamTest::SetUp();
  }
  PresetConfig config_;
};

TEST_F(SmallJournalStreamTest, AStreamThatFellBehindSendsAFreshSnapshotAndGoesOnFromIt) {
  Create("n", "", "0");
  FeedStream stream(/*writable=*/false);
  ASSERT_EQ(Parse(stream.Next(kNoWait)).event, "snapshot");
  // Seventeen writes against a journal of 16 push out the first one the follower has yet to read.
  for (int i = 1; i <= kJournal + 1; ++i) ASSERT_EQ(set_int_var("n", i), VAR_OK);

  const Message again = Parse(stream.Next(kWaitForChangeMs));
  ASSERT_EQ(again.event, "snapshot");
  EXPECT_EQ(again.data["vars"][0]["value"], std::to_string(kJournal + 1));

  // Only this write may follow: the 17 earlier ones are already covered by the fresh snapshot,
  // whose seq the follower goes on from.
  ASSERT_EQ(set_int_var("n", 100), VAR_OK);
  const Message next = Parse(stream.Next(kWaitForChangeMs));
  ASSERT_EQ(next.event, "changes");
  ASSERT_EQ(next.data.size(), 1u);
  EXPECT_EQ(next.data[0]["seq"], again.data["seq"].get<uint64_t>() + 1);
  EXPECT_EQ(next.data[0]["value"], "100");
}

}  // namespace
}  // namespace varpage
