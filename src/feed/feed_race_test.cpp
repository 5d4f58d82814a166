// feed_race_test.cpp: the change feed under threads that race it: writers
// lapping a small journal while followers read, creations raced by writes
// of the new variable, a second writer joining a lone one, one follower
// shared by several threads, and snapshots of a large registry under
// writers faster than the journal.
// Each test is bounded by a count of writes, not by time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testing/var_test.h"
#include "var.h"

namespace {

constexpr int32_t kBatch = 64;

class FeedRaceTest : public VarTest {
 protected:
  void Start(const char *journal) {
    if (journal != nullptr) config_.Preset("var", "feed_journal", journal);
    var_init();
  }
  int32_t Create(const std::string &name, const std::string &initval) {
    var_info record = MakeRecord(name, "", initval);
    EXPECT_EQ(create_var(&record), VAR_OK);
    return record.id;
  }
  PresetConfig config_;
};

// A writer's texts carry its name and count, padded to lengths that end in
// different words of an event, so that an event mixed from two writes or
// two laps shows.
std::string Text(int writer, int count) {
  return "w" + std::to_string(writer) + ":" + std::to_string(count) + ":" +
         std::string(count % 61, 'x');
}

struct Parsed {
  std::string name;
  int count = -1;
};

Parsed Parse(const char *value) {
  const std::string text = value;
  const size_t first = text.find(':'), second = text.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return {};
  const std::string count = text.substr(first + 1, second - first - 1);
  if (text != Text(atoi(text.c_str() + 1), atoi(count.c_str()))) return {};
  return {text.substr(0, first), atoi(count.c_str())};
}

// Six writers lap a journal of sixteen events while two followers read:
// every event a follower gets is whole (its text is one write's, under the
// right name), numbered one after its position, and newer than what the
// follower knew of that variable; a follower that fell behind is told so,
// and the snapshot it then takes is no older than what it had seen.
TEST_F(FeedRaceTest, FollowersGetWholeEventsInOrderOrAreToldTheyMissed) {
  constexpr int kWriters = 6, kWrites = 20000, kFollowers = 2;
  Start("16");
  std::vector<std::string> names;
  for (int w = 0; w < kWriters; ++w) {
    names.push_back("w" + std::to_string(w));
    Create(names.back(), Text(w, 0));
  }
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> threads;
  for (int f = 0; f < kFollowers; ++f)
    threads.emplace_back([&] {
      var_feed *feed = var_feed_open();
      ASSERT_NE(feed, nullptr);
      std::map<std::string, int> known;
      std::vector<var_state> states(kWriters);
      var_event events[kBatch];
      int bad = 0;
      for (bool last_round = false; !last_round;) {
        last_round = writing.load() == 0;
        uint64_t position = var_feed_position(feed);
        const int32_t count = var_feed_next(feed, events, kBatch);
        if (count == VAR_ERR_MISSED) {
          // Six writers as fast as they go outrun sixteen events even
          // during a snapshot of six variables: try again until it holds.
          uint64_t seq = 0;
          last_round = false;
          const int32_t got = var_feed_snapshot(feed, states.data(), kWriters, &seq);
          if (got == VAR_ERR_MISSED) continue;
          ASSERT_EQ(got, kWriters);
          for (const var_state &state : states) {
            const Parsed parsed = Parse(state.value);
            bad += parsed.name != state.name || parsed.count < known[state.name];
            known[state.name] = parsed.count;
          }
          continue;
        }
        ASSERT_GE(count, 0);
        if (count == 0 && !last_round) var_feed_wait(feed, 1);
        for (int32_t i = 0; i < count; ++i) {
          const Parsed parsed = Parse(events[i].value);
          bad += events[i].seq != ++position;
          bad += parsed.name != events[i].name || parsed.count <= known[parsed.name];
          known[parsed.name] = parsed.count;
        }
        if (count == kBatch) last_round = false;
      }
      EXPECT_EQ(bad, 0);
      for (const std::string &name : names) EXPECT_EQ(known[name], kWrites) << name;
      var_feed_close(feed);
    });
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kWrites; ++i) set_var(names[w].c_str(), Text(w, i).c_str());
      writing.fetch_sub(1);
    });
  for (std::thread &thread : threads) thread.join();
}

// Writers write each new variable as soon as its name can be found: no
// event of a variable may come before its creation, and every event names
// its variable.
TEST_F(FeedRaceTest, NoEventOfAVariableComesBeforeItsCreation) {
  constexpr int kCreates = 20000, kWriters = 4;
  Start("1048576");
  const int32_t first = Create("c", "0") + 1;
  var_feed *feed = var_feed_open();
  ASSERT_NE(feed, nullptr);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kCreates; ++i) Create("c" + std::to_string(i), "0");
  });
  // Ids are given in order, so a writer can look for the next one by id,
  // the quickest lookup there is.
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int32_t id = first; id < first + kCreates; ++id)
        while (setd_int_var(id, w + 1) == VAR_ERR_NOT_FOUND) {
        }
    });
  for (std::thread &thread : threads) thread.join();

  std::map<int32_t, std::string> created;
  int early = 0, unnamed = 0, events_seen = 0;
  var_event events[kBatch];
  int32_t count;
  while ((count = var_feed_next(feed, events, kBatch)) > 0) {
    for (int32_t i = 0; i < count; ++i) {
      const var_event &event = events[i];
      if (event.kind == VAR_CHANGE_CREATE) created[event.id] = event.name;
      early += created.count(event.id) == 0;
      unnamed += created.count(event.id) == 1 && created[event.id] != event.name;
      ++events_seen;
    }
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(events_seen, kCreates * (kWriters + 1));
  EXPECT_EQ(early, 0);
  EXPECT_EQ(unnamed, 0);
  var_feed_close(feed);
}

// One writer writes alone, so it takes the feed's numbers without the
// atomic add; a follower that comes after a quiet spell takes its own
// number meanwhile, and a second writer joins. The follower must see every
// event of both, each numbered one after the last, and nothing twice.
TEST_F(FeedRaceTest, ASecondWriterJoiningALoneOneLeavesNoGapAndNoRepeat) {
  constexpr int32_t kJoinerWrites = 20000, kLoneWritesAtMost = 100'000'000;
  constexpr int32_t kLoneWritesFirst = 2000;
  Start("1048576");
  Create("lone", "0");
  Create("joiner", "0");
  // The first follower makes the lone writer record, and so own the numbers.
  var_feed *first = var_feed_open();
  ASSERT_NE(first, nullptr);
  std::atomic<int32_t> lone_written{0};
  std::atomic<bool> joiner_done{false}, lone_done{false};
  std::thread lone([&] {
    ipvar *handle = get_ipvars("lone");
    for (int32_t i = 1; i <= kLoneWritesAtMost && !joiner_done.load(); ++i) {
      ipvar_seti(handle, i);
      lone_written.store(i);
    }
    lone_done.store(true);
  });
  auto lone_writes = [&](int32_t more) {
    const int32_t until = lone_written.load() + more;
    while (lone_written.load() < until && !lone_done.load()) std::this_thread::yield();
  };
  lone_writes(kLoneWritesFirst);
  var_feed_close(first);
  var_feed *feed = var_feed_open();  // a new stretch: its number comes between the owner's
  ASSERT_NE(feed, nullptr);
  lone_writes(kLoneWritesFirst);
  std::thread joiner([&] {
    ipvar *handle = get_ipvars("joiner");
    for (int32_t i = 1; i <= kJoinerWrites; ++i) ipvar_seti(handle, i);
    joiner_done.store(true);
  });

  std::map<std::string, int32_t> last_seen;
  int gaps = 0, out_of_order = 0;
  uint64_t position = var_feed_position(feed);
  var_event events[kBatch];
  for (bool last_round = false; !last_round;) {
    last_round = lone_done.load() && joiner_done.load();
    var_feed_wait(feed, 1);
    const int32_t count = var_feed_next(feed, events, kBatch);
    ASSERT_GE(count, 0) << "missed events in a journal that holds them all";
    for (int32_t i = 0; i < count; ++i) {
      gaps += events[i].seq != ++position;
      int32_t &seen = last_seen[events[i].name];
      const int32_t value = atoi(events[i].value);
      out_of_order += seen != 0 && value != seen + 1;
      seen = value;
    }
    if (count > 0) last_round = false;
  }
  joiner.join();
  lone.join();
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(last_seen["joiner"], kJoinerWrites);
  EXPECT_EQ(last_seen["lone"], lone_written.load());
  var_feed_close(feed);
}

// Four threads share one follower: each event goes to exactly one of them,
// and each thread gets its events in order.
TEST_F(FeedRaceTest, ThreadsSharingAFollowerGetEachEventOnce) {
  constexpr int kReaders = 4, kWrites = 20000;
  Start("1048576");
  Create("n", "0");
  var_feed *feed = var_feed_open();
  ASSERT_NE(feed, nullptr);
  const uint64_t start = var_feed_position(feed);
  std::atomic<bool> written{false};
  std::vector<std::vector<uint64_t>> got(kReaders);
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&, r] {
      var_event events[kBatch];
      for (;;) {
        const bool last_round = written.load();
        var_feed_wait(feed, 10);
        const int32_t count = var_feed_next(feed, events, kBatch);
        ASSERT_GE(count, 0);
        for (int32_t i = 0; i < count; ++i) got[r].push_back(events[i].seq);
        if (last_round && count == 0) break;
      }
    });
  for (int i = 1; i <= kWrites; ++i) set_int_var("n", i);
  written.store(true);
  for (std::thread &thread : threads) thread.join();

  std::vector<uint64_t> all;
  for (const std::vector<uint64_t> &mine : got) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kWrites));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], start + 1 + i);
  EXPECT_EQ(var_feed_position(feed), start + kWrites);
  var_feed_close(feed);
}

// 300,000 variables and two writers at 646,000 writes a second between
// them, with the default journal: a whole snapshot takes far longer than
// the journal lasts, and each must still succeed, with every variable. The
// writers keep to their pace by the clock, which only spaces their writes
// (in bursts of 256, far fewer than the journal holds), and never beyond it.
// Sanitizer builds run several times slower: there the registry and the
// rate are a tenth, which keeps the test's proportions and its time.
TEST_F(FeedRaceTest, SnapshotsOfALargeRegistrySucceedUnderFastWriters) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  constexpr int kScale = 10;
#else
  constexpr int kScale = 1;
#endif
  constexpr int kVariables = 300000 / kScale, kWriters = 2, kSnapshots = 4, kBurst = 256;
  constexpr auto kWriteSpacing =
      std::chrono::nanoseconds(1000000000LL * kWriters * kScale / 646000);
  // No journal: its checkpoint of the creations is a save, which holds the
  // registry's listing as any save does; this test is about the feed alone.
  config_.Preset("var", "durability", "off");
  Start(nullptr);
  for (int i = 0; i < kVariables; ++i) Create("v" + std::to_string(i), "0");
  var_feed *feed = var_feed_open();
  ASSERT_NE(feed, nullptr);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      std::vector<ipvar *> handles;
      for (int i = w; i < kVariables; i += 997)
        handles.push_back(get_ipvars(("v" + std::to_string(i)).c_str()));
      // Bursts, then a sleep to the burst's due time: the pace without
      // spinning, so that the snapshots' thread has its core.
      auto next = std::chrono::steady_clock::now();
      for (int32_t value = 1; !done.load();) {
        for (int burst = 0; burst < kBurst; ++burst, ++value)
          ipvar_seti(handles[value % handles.size()], value);
        // A writer held up by a busy machine does not make up for it.
        next = std::max(next + kWriteSpacing * kBurst, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(next);
      }
    });
  std::vector<var_state> states(kVariables);
  for (int s = 0; s < kSnapshots; ++s) {
    uint64_t seq = 0;
    EXPECT_EQ(var_feed_snapshot(feed, states.data(), kVariables, &seq), kVariables);
    EXPECT_EQ(var_feed_position(feed), seq);
  }
  done.store(true);
  for (std::thread &writer : writers) writer.join();
  var_feed_close(feed);
}

}  // namespace
