// feed_api_test.cpp: following the registry's changes in-process, through the
// exported var_feed functions over the real registry: which calls make which
// events, the order and completeness under concurrent writers, snapshots
// exact under concurrent writers, falling behind, and a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "manage/var_manage.h"
#include "testing/registry_insides.h"
#include "testing/var_test.h"
#include "var.h"

namespace {

// The tests start the library, create variables, open a follower and compare what it reads with
// the calls that were made or with the registry itself. The fixture holds one follower, which a
// test opens once its first variables exist, so their creation lies before its position and yields
// no events. Reading then goes through batches of at most this many events, and sequence numbers
// are compared relative to the follower's position. Teardown closes the follower before the base
// fixture's own teardown.
constexpr int32_t kBatch = 64;

class FeedApiTest : public VarTest {
 protected:
  // A derived fixture that presets configuration must do so before calling this, because
  // var_init() runs here.
  void SetUp() override {
    VarTest::SetUp();
    var_init();
  }
  void TearDown() override {
    // After a restart the follower belongs to an old epoch; closing it then only frees it and
    // leaves the current feed's followers alone.
    if (feed_ != nullptr) var_feed_close(feed_);
    VarTest::TearDown();
  }

  int32_t Create(const std::string &name, const std::string &initval) {
    var_info record = MakeRecord(name, "", initval);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning an
    // id cannot do.
    EXPECT_EQ(create_var(&record), VAR_OK);
    return record.id;
  }

  void Open() {
    feed_ = var_feed_open();
    ASSERT_NE(feed_, nullptr);
  }

  std::vector<var_event> Drain() {
    std::vector<var_event> all;
    var_event events[kBatch];
    int32_t count;
    // A short batch does not end the loop, only an answer of zero or an error does. Writers must
    // have finished for the result to be complete; the check below tells a caught-up follower from
    // one that missed events.
    while ((count = var_feed_next(feed_, events, kBatch)) > 0)
      all.insert(all.end(), events, events + count);
    EXPECT_EQ(count, 0);
    return all;
  }

  // The registry's state as name -> value, read through the ordinary getters.
  static std::map<std::string, std::string> Registry() {
    // The first call only gives the count that sizes the vector, so no variable may be created
    // between the two calls. Callers join their writers first.
    std::vector<var_info> records(get_var_list(nullptr));
    get_var_list(records.data());
    std::map<std::string, std::string> state;
    for (const var_info &record : records) {
      char value[VAR_TEXT_SIZE] = {};
      getd_var(record.id, value);
      state[record.name] = value;
    }
    return state;
  }

  var_feed *feed_ = nullptr;
};

// The sequence number is left out, so that expected texts do not depend on where the follower
// started.
std::string Shown(const var_event &event) {
  return std::to_string(event.kind) + " " + std::to_string(event.id) + " " + event.name + " " +
         std::to_string(event.type) + " " + event.value;
}

TEST_F(FeedApiTest, EverySuccessfulChangeIsOneEventAndRefusalsAreNone) {
  const int32_t speed = Create("speed", "1");
  Open();
  const uint64_t start = var_feed_position(feed_);
  ipvar *handle = get_ipvar(speed);

  // The type follows the value written: "abc" shows as type 0, while "3.0" below arrives as type 1
  // with the text 3.
  set_var("speed", "abc");
  set_int_var("speed", 2);
  set_double_var("speed", 2.5);
  setd_var(speed, "3.0");
  setd_int_var(speed, 1);
  // The value is 1 here, so this wait succeeds and takes it to 0, which is one event of kind 2.
  // The next wait finds 0, fails and adds no event.
  EXPECT_EQ(wait_int_var("speed", 1), VAR_OK);
  EXPECT_EQ(waitd_int_var(speed, 1), VAR_ERR_WAIT);
  handle->seti(7);
  handle->setd(7.25);
  handle->sets("x");
  handle->seti(1);
  EXPECT_EQ(handle->wait(1), VAR_OK);
  const int32_t flag = Create("flag", "5");
  var_info renamed = MakeRecord("rate", "d", "1");
  renamed.id = speed;
  // The update's event shows the new name with the value 0: the record's initial value "1" does
  // not replace the current one.
  EXPECT_EQ(update_var(&renamed), VAR_OK);
  setd_int_var(speed, 9);
  handle->lock();
  // Locking twice and unlocking twice gives just one event of kind 5 and one of kind 6.
  handle->lock();
  EXPECT_EQ(set_int_var("rate", 10), VAR_ERR_LOCKED);
  EXPECT_EQ(set_int_var("nosuch", 10), VAR_ERR_NOT_FOUND);
  handle->unlock();
  handle->unlock();
  // With the name unchanged, an update of the description is still an event of kind 4, and the
  // value stays 9.
  var_info described = MakeRecord("rate", "new words", "1", 1);
  described.id = speed;
  EXPECT_EQ(update_var(&described), VAR_OK);

  const std::string s = std::to_string(speed), f = std::to_string(flag);
  const std::vector<std::string> expected = {"1 " + s + " speed 0 abc",
                                             "1 " + s + " speed 1 2",
                                             "1 " + s + " speed 2 2.50000000",
                                             "1 " + s + " speed 1 3",
                                             "1 " + s + " speed 1 1",
                                             "2 " + s + " speed 1 0",
                                             "1 " + s + " speed 1 7",
                                             "1 " + s + " speed 2 7.25000000",
                                             "1 " + s + " speed 0 x",
                                             "1 " + s + " speed 1 1",
                                             "2 " + s + " speed 1 0",
                                             "3 " + f + " flag 1 5",
                                             "4 " + s + " rate 1 0",
                                             "1 " + s + " rate 1 9",
                                             "5 " + s + " rate 1 9",
                                             "6 " + s + " rate 1 9",
                                             "4 " + s + " rate 1 9"};
  const std::vector<var_event> events = Drain();
  std::vector<std::string> shown;
  for (size_t i = 0; i < events.size(); ++i) {
    // Consecutive numbers from start + 1 prove that the refused calls used up no number either.
    EXPECT_EQ(events[i].seq, start + 1 + i);
    shown.push_back(Shown(events[i]));
  }
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(var_feed_position(feed_), start + expected.size());
}

// Eight writers, each counting its own variable up; the follower must see
// every value of every variable once, in order, with consecutive numbers.
TEST_F(FeedApiTest, AFollowerSeesEveryWriteOfConcurrentWritersOnceInOrder) {
  constexpr int kWriters = 8, kWrites = 2000;
  std::vector<int32_t> ids;
  for (int w = 0; w < kWriters; ++w) ids.push_back(Create("w" + std::to_string(w), "0"));
  Open();
  uint64_t last = var_feed_position(feed_);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 1; i <= kWrites; ++i) setd_int_var(ids[w], i);
    });

  std::map<int32_t, int> seen;
  int total = 0;
  var_event events[kBatch];
  while (total < kWriters * kWrites) {
    // The timeout turns a lost event into a failed total below instead of an endless loop.
    if (var_feed_wait(feed_, 60000) != 1) break;
    const int32_t count = var_feed_next(feed_, events, kBatch);
    ASSERT_GE(count, 0) << "missed with a journal larger than the writes";
    for (int32_t i = 0; i < count; ++i) {
      ASSERT_EQ(events[i].seq, ++last);
      // A new id starts at 0 in the map, so the first value expected is 1, then 2; a lost,
      // repeated or swapped write breaks the count.
      ASSERT_EQ(atoi(events[i].value), ++seen[events[i].id]);
    }
    total += count;
  }
  for (std::thread &writer : writers) writer.join();
  EXPECT_EQ(total, kWriters * kWrites);
  for (int32_t id : ids) EXPECT_EQ(seen[id], kWrites);
}

// A snapshot taken while writers run, followed by the events after it, must
// give exactly the registry's final state.
TEST_F(FeedApiTest, SnapshotUnderConcurrentWritersPlusLaterEventsGivesTheFinalState) {
  constexpr int kWriters = 4, kWrites = 3000;
  for (int w = 0; w < kWriters; ++w) Create("w" + std::to_string(w), "0");
  Open();
  // Holds the writers back until all threads exist, so that their writes overlap the snapshot.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      while (!go.load()) {
      }
      const std::string name = "w" + std::to_string(w);
      for (int i = 1; i <= kWrites; ++i) {
        set_int_var(name.c_str(), i);
        // Creations must survive the overlap too: 3000 / 500 gives 6 extra variables per writer.
        if (i % 500 == 0) {
          var_info extra = MakeRecord(name + "_" + std::to_string(i), "", std::to_string(i));
          create_var(&extra);
        }
      }
    });
  go.store(true);

  // Room for 32 states, while at most 4 * (1 + 6) = 28 variables can exist, so the snapshot cannot
  // be short of room.
  std::vector<var_state> states(kWriters * 8);
  uint64_t seq = 0;
  const int32_t count =
      var_feed_snapshot(feed_, states.data(), static_cast<int32_t>(states.size()), &seq);
  ASSERT_GE(count, kWriters);
  ASSERT_LE(count, static_cast<int32_t>(states.size()));
  EXPECT_EQ(var_feed_position(feed_), seq);
  std::map<std::string, std::string> state;
  for (int32_t i = 0; i < count; ++i) state[states[i].name] = states[i].value;

  for (std::thread &writer : writers) writer.join();
  // The snapshot moved the position to seq, so only later events are replayed. Creations need no
  // special case, as their events carry name and value as well.
  for (const var_event &event : Drain()) state[event.name] = event.value;
  EXPECT_EQ(state, Registry());
}

TEST_F(FeedApiTest, SnapshotWithoutRoomAnswersTheCountAndKeepsThePosition) {
  Create("a", "1");
  Create("b", "text");
  Open();
  // Leaves one event unread, so that a position moved by the snapshot can be told from one left
  // alone.
  set_int_var("a", 2);
  const uint64_t before = var_feed_position(feed_);
  uint64_t seq = 0;
  // Null is accepted only with a capacity of 0, which makes the call a query for the count.
  EXPECT_EQ(var_feed_snapshot(feed_, nullptr, 0, &seq), 2);
  EXPECT_EQ(var_feed_position(feed_), before);
  var_state states[2];
  EXPECT_EQ(var_feed_snapshot(feed_, states, 2, &seq), 2);
  EXPECT_EQ(seq, before + 1);
  EXPECT_STREQ(states[0].name, "a");
  EXPECT_STREQ(states[0].value, "2");
  EXPECT_EQ(states[0].type, VAR_TYPE_INT);
  EXPECT_STREQ(states[1].value, "text");
  EXPECT_EQ(states[1].type, VAR_TYPE_STRING);
}

class SmallJournalTest : public FeedApiTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp(), which starts the library.
    config_.Preset("var", "feed_journal", "16");
    FeedApiTest::SetUp();
  }
  PresetConfig config_;
};

TEST_F(SmallJournalTest, AFollowerThatFellBehindIsToldAndResynchronises) {
  Create("n", "0");
  Open();
  // One write more than the 16 events the journal holds, so the first event the follower needs is
  // gone.
  for (int i = 1; i <= 17; ++i) set_int_var("n", i);
  var_event events[kBatch];
  EXPECT_EQ(var_feed_next(feed_, events, kBatch), VAR_ERR_MISSED);
  // A missed read leaves the position where it was, so the answer repeats until a snapshot moves
  // it.
  EXPECT_EQ(var_feed_next(feed_, events, kBatch), VAR_ERR_MISSED) << "until it resynchronises";

  var_state state;
  uint64_t seq = 0;
  ASSERT_EQ(var_feed_snapshot(feed_, &state, 1, &seq), 1);
  EXPECT_STREQ(state.value, "17");
  set_int_var("n", 18);
  ASSERT_EQ(var_feed_next(feed_, events, kBatch), 1);
  EXPECT_EQ(events[0].seq, seq + 1);
}

TEST_F(FeedApiTest, ARestartIsANewEpochAndOldFollowersReadAsMissed) {
  Open();
  const uint64_t epoch = var_feed_epoch();
  EXPECT_NE(epoch, 0u);
  var_deinit();
  var_event events[kBatch];
  // The follower is refused for the stopped library before its epoch matters; once the library
  // runs again, the differing epoch makes the same call answer VAR_ERR_MISSED.
  EXPECT_EQ(var_feed_next(feed_, events, kBatch), VAR_ERR_NOT_INIT);
  EXPECT_EQ(var_feed_epoch(), 0u);
  EXPECT_EQ(var_feed_open(), nullptr);
  var_init();
  EXPECT_NE(var_feed_epoch(), epoch);
  EXPECT_EQ(var_feed_next(feed_, events, kBatch), VAR_ERR_MISSED);
  EXPECT_EQ(var_feed_wait(feed_, 0), VAR_ERR_MISSED);
}

// While nobody follows, the registry's writes announce to no one.
TEST_F(FeedApiTest, TheFeedListensOnlyWhileSomebodyFollows) {
  // The followers here are local, leaving the fixture's own null, so that nothing else keeps the
  // listener in place. It must outlast the first close and go with the second.
  CVarManage *registry = CVarManage::Instance();
  EXPECT_EQ(RegistryInsides::Listener(registry), nullptr);
  var_feed *first = var_feed_open();
  var_feed *second = var_feed_open();
  EXPECT_NE(RegistryInsides::Listener(registry), nullptr);
  var_feed_close(first);
  EXPECT_NE(RegistryInsides::Listener(registry), nullptr);
  var_feed_close(second);
  EXPECT_EQ(RegistryInsides::Listener(registry), nullptr);
}

TEST_F(FeedApiTest, BadArgumentsAreRefused) {
  var_event event;
  var_state state;
  uint64_t seq;
  EXPECT_EQ(var_feed_next(nullptr, &event, 1), VAR_ERR_PARAM);
  EXPECT_EQ(var_feed_wait(nullptr, 0), VAR_ERR_PARAM);
  EXPECT_EQ(var_feed_snapshot(nullptr, &state, 1, &seq), VAR_ERR_PARAM);
  // From here the follower is valid, so each refusal comes from the other arguments.
  Open();
  EXPECT_EQ(var_feed_next(feed_, nullptr, 1), VAR_ERR_PARAM);
  EXPECT_EQ(var_feed_next(feed_, &event, 0), VAR_ERR_PARAM);
  EXPECT_EQ(var_feed_snapshot(feed_, nullptr, 1, &seq), VAR_ERR_PARAM);
  EXPECT_EQ(var_feed_position(nullptr), 0u);
  var_feed_close(nullptr);
}

}  // namespace
