// change_feed_test.cpp: the journal on its own: numbering, what a
// follower is answered when it fell behind or came after a quiet spell, and
// waiting for events.
#include "feed/change_feed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kEpoch = 77;
constexpr size_t kSmall = ChangeFeed::kMinCapacity;

std::vector<var_event> Read(ChangeFeed &feed, uint64_t position, size_t max = 1000) {
  std::vector<var_event> events;
  EXPECT_TRUE(feed.Since(position, max, &events));
  return events;
}

bool Missed(ChangeFeed &feed, uint64_t position) {
  std::vector<var_event> events;
  return !feed.Since(position, 1000, &events);
}

// A change as a cell announces it, with its name in a field of its own.
void Announce(ChangeFeed &feed, ChangeKind kind, int32_t id, int value, const char *name) {
  char field[VAR_NAME_SIZE] = {};
  strncpy(field, name, sizeof field - 1);
  feed.VariableChanged({kind, nullptr, id, VAR_TYPE_INT, nullptr, value, 0.0, field});
}

void Write(ChangeFeed &feed, int32_t id, int value, const char *name = "speed") {
  Announce(feed, ChangeKind::kWritten, id, value, name);
}

// Into an array that held other bytes, an event shows its name and value
// with nothing behind their terminators, whatever the cell's field holds
// behind its name, for names ending in each word of the field and values
// of each type and of the kinds a cell announces.
TEST(ChangeFeedTest, EventsShowNothingBehindTheirTerminators) {
  struct Case {
    const char *name;
    ChangeKind kind;
    int32_t type;
    int32_t integer;
    double real;
    const char *text;
    const char *value;  // as the follower reads it
    int32_t event_kind;
  };
  const Case cases[] = {
      {"", ChangeKind::kWritten, VAR_TYPE_INT, 0, 0.0, nullptr, "0", VAR_CHANGE_WRITE},
      {"seven77", ChangeKind::kWaited, VAR_TYPE_INT, -2147483647 - 1, 0.0, nullptr, "-2147483648",
       VAR_CHANGE_WAIT},
      {"eight888", ChangeKind::kCreated, VAR_TYPE_INT, 2147483647, 0.0, nullptr, "2147483647",
       VAR_CHANGE_CREATE},
      {"a.name.of.thirty.one.characters", ChangeKind::kUpdated, VAR_TYPE_DOUBLE, 0, 2.5, nullptr,
       "2.50000000", VAR_CHANGE_UPDATE},
      {"sixteen.16chars", ChangeKind::kLocked, VAR_TYPE_STRING, 0, 0.0, "on", "on",
       VAR_CHANGE_LOCK},
      {"x", ChangeKind::kUnlocked, VAR_TYPE_STRING, 0, 0.0, "seventeen bytes!!",
       "seventeen bytes!!", VAR_CHANGE_UNLOCK},
  };
  ChangeFeed feed(kSmall, kEpoch);
  const uint64_t start = feed.Follow();
  for (const Case &c : cases) {
    // A cell's name field keeps what a longer name left behind its end.
    char field[VAR_NAME_SIZE];
    memset(field, 'Z', sizeof field);
    memcpy(field, c.name, strlen(c.name) + 1);
    feed.VariableChanged({c.kind, nullptr, 7, c.type, c.text, c.integer, c.real, field});
  }
  constexpr size_t kCases = sizeof cases / sizeof cases[0];
  var_event events[kCases];
  memset(events, 0x5a, sizeof events);
  size_t count = 0;
  ASSERT_TRUE(feed.Since(start, kCases, events, &count));
  ASSERT_EQ(count, kCases);
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(events[i].kind, cases[i].event_kind);
    EXPECT_EQ(events[i].type, cases[i].type);
    char name[VAR_NAME_SIZE] = {}, value[VAR_TEXT_SIZE] = {};
    strncpy(name, cases[i].name, sizeof name - 1);
    strncpy(value, cases[i].value, sizeof value - 1);
    EXPECT_EQ(memcmp(events[i].name, name, sizeof name), 0) << events[i].name;
    EXPECT_EQ(memcmp(events[i].value, value, sizeof value), 0) << events[i].value;
  }
}

TEST(ChangeFeedTest, RecordsNothingUntilSomebodyFollowsAndThenNumbersEachEvent) {
  ChangeFeed feed(kSmall, kEpoch);
  Announce(feed, ChangeKind::kCreated, 101, 1, "speed");
  Write(feed, 101, 2);
  EXPECT_EQ(feed.Counters().events, 0u);
  EXPECT_TRUE(Missed(feed, 0));

  const uint64_t start = feed.Follow();
  Write(feed, 101, 3);
  Announce(feed, ChangeKind::kUpdated, 101, 3, "rate");
  Write(feed, 101, 4, "rate");

  const std::vector<var_event> events = Read(feed, start);
  ASSERT_EQ(events.size(), 3u);
  const char *names[] = {"speed", "rate", "rate"};
  const char *values[] = {"3", "3", "4"};
  const int32_t kinds[] = {VAR_CHANGE_WRITE, VAR_CHANGE_UPDATE, VAR_CHANGE_WRITE};
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].seq, start + 1 + i);
    EXPECT_EQ(events[i].id, 101);
    EXPECT_EQ(events[i].kind, kinds[i]);
    EXPECT_STREQ(events[i].name, names[i]);
    EXPECT_STREQ(events[i].value, values[i]);
  }
  EXPECT_EQ(Read(feed, start + 2).size(), 1u);
  EXPECT_EQ(Read(feed, start + 3).size(), 0u);
  EXPECT_EQ(Read(feed, start, 2).size(), 2u);
}

TEST(ChangeFeedTest, PositionsTheRingNoLongerCoversAreMissed) {
  ChangeFeed feed(kSmall, kEpoch);
  const uint64_t start = feed.Follow();
  for (size_t i = 0; i < kSmall + 1; ++i) Write(feed, 101, static_cast<int>(i));
  EXPECT_TRUE(Missed(feed, start));
  const std::vector<var_event> kept = Read(feed, start + 1);
  ASSERT_EQ(kept.size(), kSmall);
  EXPECT_STREQ(kept.back().value, std::to_string(kSmall).c_str());
  EXPECT_TRUE(Missed(feed, feed.Position() + 1)) << "a position from the future";
  EXPECT_EQ(feed.Counters().missed, 2u);
  EXPECT_EQ(feed.Counters().oldest, start + 1);
}

// Writes made while nobody followed have no numbers, so every position from
// before them must read as missed, never as "nothing happened".
TEST(ChangeFeedTest, AFollowerAfterAQuietSpellStartsANewStretch) {
  ChangeFeed feed(kSmall, kEpoch);
  const uint64_t first = feed.Follow();
  Write(feed, 101, 1);
  const uint64_t before_quiet = feed.Position();
  EXPECT_EQ(feed.Unfollow(), 0u);
  Write(feed, 101, 2);

  const uint64_t second = feed.Follow();
  EXPECT_GT(second, before_quiet);
  EXPECT_TRUE(Missed(feed, first));
  EXPECT_TRUE(Missed(feed, before_quiet));
  Write(feed, 101, 3);
  const std::vector<var_event> events = Read(feed, second);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].value, "3");
  feed.Unfollow();
}

TEST(ChangeFeedTest, FollowersAreCountedAndTheFeedIsMadeOnce) {
  ChangeFeed::Start(kSmall);
  ChangeFeed *feed = ChangeFeed::Current();
  ASSERT_NE(feed, nullptr);
  ChangeFeed::Start(kSmall);
  EXPECT_EQ(ChangeFeed::Current(), feed);
  const uint64_t first = feed->Follow();
  EXPECT_EQ(feed->Follow(), first) << "a second follower starts no new stretch";
  EXPECT_EQ(feed->Unfollow(), 1u);
  EXPECT_EQ(feed->Unfollow(), 0u);
  EXPECT_EQ(feed->Unfollow(), 0u);
  ChangeFeed::Finish();
  EXPECT_EQ(ChangeFeed::Current(), nullptr);
}

TEST(ChangeFeedTest, CapacityIsKeptWithinItsBounds) {
  EXPECT_EQ(ChangeFeed(0, kEpoch).Counters().capacity, ChangeFeed::kMinCapacity);
  EXPECT_EQ(ChangeFeed(SIZE_MAX, kEpoch).Counters().capacity, ChangeFeed::kMaxCapacity);
}

TEST(ChangeFeedTest, AWaiterWakesForAnEventAndAtStop) {
  ChangeFeed feed(kSmall, kEpoch);
  const uint64_t start = feed.Follow();
  EXPECT_FALSE(feed.WaitBeyond(start, std::chrono::milliseconds(0)));

  std::thread writer([&] { Write(feed, 101, 1); });
  EXPECT_TRUE(feed.WaitBeyond(start, std::chrono::hours(1)));
  writer.join();

  const uint64_t now = feed.Position();
  std::thread stopper([&] { feed.Stop(); });
  EXPECT_FALSE(feed.WaitBeyond(now, std::chrono::hours(1)));
  stopper.join();
  feed.Unfollow();
}

}  // namespace
