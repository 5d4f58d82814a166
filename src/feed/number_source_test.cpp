// number_source_test.cpp: the feed's numbers stay unique and gapless while
// the owner is paused by the feed and stopped by a second writer, at the
// moments those races are likeliest. Bounded by counts, not by time.
#include "feed/number_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/process_barrier.h"

namespace {

// Every number from 1 to the last taken, once.
void ExpectGapless(std::vector<uint64_t> numbers, const NumberSource &source) {
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), source.Last());
  for (size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i + 1) << "taken twice or lost";
}

TEST(NumberSourceTest, OneWriterOwnsAndTheFeedTakesBetweenItsNumbers) {
  NumberSource source;
  EXPECT_EQ(source.Next(), 1u);
  EXPECT_EQ(source.Next(), 2u);
  EXPECT_EQ(source.NextForFeed(), 3u);
  EXPECT_EQ(source.Next(), 4u);
  EXPECT_EQ(source.Shared(), !ProcessBarrierAvailable())
      << "the feed's own numbers leave the owner";
  std::thread([&] { EXPECT_EQ(source.Next(), 5u); }).join();
  EXPECT_TRUE(source.Shared());
  EXPECT_EQ(source.Next(), 6u);
}

// A second writer arrives while the owner takes numbers as fast as it can,
// and the feed takes its own meanwhile; the owner goes on until both are
// done. Fresh sources, so that each round races the hand-over again.
TEST(NumberSourceTest, NumbersStayUniqueWhileTheOwnerIsPausedAndStopped) {
  constexpr int kRounds = 100, kLaterTakes = 2000, kFeedTakes = 20;
  constexpr int kOwnerTakesAtMost = 1'000'000;
  for (int round = 0; round < kRounds; ++round) {
    NumberSource source;
    std::vector<uint64_t> owner_numbers, later_numbers, feed_numbers;
    std::atomic<bool> owning{false};
    std::atomic<int> others{2};
    std::thread owner([&] {
      owner_numbers.push_back(source.Next());
      owning.store(true);
      for (int i = 1; i < kOwnerTakesAtMost && others.load() > 0; ++i)
        owner_numbers.push_back(source.Next());
    });
    auto other = [&](int takes, bool as_feed, std::vector<uint64_t> *numbers) {
      while (!owning.load()) std::this_thread::yield();
      for (int i = 0; i < takes; ++i)
        numbers->push_back(as_feed ? source.NextForFeed() : source.Next());
      others.fetch_sub(1);
    };
    std::thread feed(other, kFeedTakes, true, &feed_numbers);
    std::thread later(other, kLaterTakes, false, &later_numbers);
    owner.join();
    feed.join();
    later.join();
    EXPECT_TRUE(source.Shared());
    std::vector<uint64_t> all = owner_numbers;
    all.insert(all.end(), later_numbers.begin(), later_numbers.end());
    all.insert(all.end(), feed_numbers.begin(), feed_numbers.end());
    ExpectGapless(all, source);
    ASSERT_TRUE(std::is_sorted(owner_numbers.begin(), owner_numbers.end()));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
