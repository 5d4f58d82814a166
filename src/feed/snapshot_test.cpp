// snapshot_test.cpp: snapshot pages read while writers run, put together by
// the rule a peer follows (an event counts when it is newer than the page
// that covers its variable), end exactly where the registry ends.
#include "feed/snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "feed/feed_setup.h"
#include "testing/var_test.h"

namespace {

constexpr int kVariables = 2000, kPage = 100, kWriters = 4;
// Fewer than the journal holds, so that the events after the pages are all
// there to replay.
constexpr int kMostWrites = 12000;

struct Page {
  int32_t after, last;
  uint64_t seq;
};

class SnapshotTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    var_init();
    for (int i = 0; i < kVariables; ++i) {
      var_info record = MakeRecord("v" + std::to_string(i), "", "0");
      ASSERT_EQ(create_var(&record), VAR_OK);
    }
    feed_ = ChangeFeed::Current();
    FollowChangeFeed(feed_);
  }
  void TearDown() override {
    UnfollowChangeFeed(feed_);
    VarTest::TearDown();
  }

  ChangeFeed *feed_ = nullptr;
};

TEST_F(SnapshotTest, PagesReadUnderWritersPlusTheEventsAfterThemGiveTheFinalState) {
  // The writers run for as long as the pages are read (up to a bound), so
  // that the pages meet writes.
  std::atomic<bool> go{false}, walked{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 1; !walked.load() && writes.fetch_add(1) < kMostWrites; ++i) {
        setd_int_var(101 + (i * kWriters + w) % kVariables, i);
        if (w == 0 && i % 400 == 0) {
          var_info extra = MakeRecord("extra" + std::to_string(i), "", std::to_string(i));
          create_var(&extra);
        }
      }
    });
  go.store(true);

  std::map<int32_t, std::string> state;
  std::vector<Page> pages;
  int32_t after = 0;
  for (bool more = true; more;) {
    SnapshotPage page;
    ASSERT_EQ(ReadSnapshotPage(feed_, after, kPage, &page), VAR_OK);
    more = page.more;
    const int32_t last = more ? page.states.back().id : INT32_MAX;
    pages.push_back({after, last, page.seq});
    for (const var_state &variable : page.states) state[variable.id] = variable.value;
    after = last;
  }
  walked.store(true);
  for (std::thread &writer : writers) writer.join();

  uint64_t lowest = UINT64_MAX;
  for (const Page &page : pages) lowest = std::min(lowest, page.seq);
  std::vector<var_event> events;
  ASSERT_TRUE(feed_->Since(lowest, SIZE_MAX, &events));
  for (const var_event &event : events) {
    bool counts = true;
    for (const Page &page : pages)
      if (event.id > page.after && event.id <= page.last) counts = event.seq > page.seq;
    if (counts) state[event.id] = event.value;
  }

  std::map<int32_t, std::string> registry;
  std::vector<var_info> records(get_var_list(nullptr));
  get_var_list(records.data());
  for (const var_info &record : records) {
    char value[VAR_TEXT_SIZE] = {};
    getd_var(record.id, value);
    registry[record.id] = value;
  }
  EXPECT_EQ(state, registry);
  EXPECT_GT(pages.size(), 1u);
}

}  // namespace
