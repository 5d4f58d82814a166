// sequence_lock_test.cpp: the cell lock's owner, how it is paused and
// shared, and exclusion and whole reads across those changes.
#include "model/sequence_lock.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_barrier.h"

namespace {

// What the lock guards here: a count that every hold moves on by a load and
// a store (so two holds at once lose one), and a pair that each hold stores
// with one value (so a reader that accepts a torn read sees two).
struct Guarded {
  void Hold(SequenceLock::Claim claim) {
    SequenceWrite write(lock, claim);
    const uint64_t next = count.load(std::memory_order_relaxed) + 1;
    first.store(next, std::memory_order_release);
    count.store(next, std::memory_order_relaxed);
    second.store(next, std::memory_order_release);
  }
  bool ReadWhole() {
    uint64_t a, b;
    SequenceRead read(lock);
    do {
      a = first.load(std::memory_order_acquire);
      b = second.load(std::memory_order_acquire);
    } while (read.Again());
    return a == b;
  }

  SequenceLock lock;
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> first{0};
  std::atomic<uint64_t> second{0};
};

void OnOtherThread(Guarded &guarded, SequenceLock::Claim claim) {
  std::thread([&] { guarded.Hold(claim); }).join();
}

// The first value writer owns the lock; the registry's holds on other
// threads leave it owning, and a second value writer shares it for good.
// Without the process barrier nobody owns.
TEST(SequenceLockTest, TheFirstWriterOwnsUntilASecondWriterComes) {
  struct Step {
    const char *what;
    bool on_other_thread;
    SequenceLock::Claim claim;
    bool owned_after;
  };
  const bool barrier = ProcessBarrierAvailable();
  const Step steps[] = {
      {"first write", false, SequenceLock::Claim::kClaim, barrier},
      {"the owner again", false, SequenceLock::Claim::kClaim, barrier},
      {"a registry hold elsewhere", true, SequenceLock::Claim::kLeave, barrier},
      {"the owner after the pause", false, SequenceLock::Claim::kClaim, barrier},
      {"a second writer", true, SequenceLock::Claim::kClaim, false},
      {"the first writer, shared", false, SequenceLock::Claim::kClaim, false},
      {"a registry hold, shared", true, SequenceLock::Claim::kLeave, false},
  };
  Guarded guarded;
  EXPECT_FALSE(guarded.lock.owned());
  uint64_t holds = 0;
  for (const Step &step : steps) {
    if (step.on_other_thread)
      OnOtherThread(guarded, step.claim);
    else
      guarded.Hold(step.claim);
    EXPECT_EQ(guarded.lock.owned(), step.owned_after) << step.what;
    EXPECT_EQ(guarded.count.load(), ++holds) << step.what;
    EXPECT_TRUE(guarded.ReadWhole()) << step.what;
  }
}

// A registry hold on an unclaimed lock, or one taken alone, claims nothing.
TEST(SequenceLockTest, RegistryHoldsClaimNothing) {
  for (SequenceLock::Claim claim : {SequenceLock::Claim::kLeave, SequenceLock::Claim::kAlone}) {
    Guarded guarded;
    guarded.Hold(claim);
    EXPECT_FALSE(guarded.lock.owned());
    EXPECT_TRUE(guarded.ReadWhole());
    OnOtherThread(guarded, SequenceLock::Claim::kClaim);
    EXPECT_EQ(guarded.lock.owned(), ProcessBarrierAvailable());
    EXPECT_EQ(guarded.count.load(), 2u);
  }
}

// An owner writing without pause while registry holds pause it, readers
// give up and take the lock, and at last a second writer shares it: no
// two holds overlap (the count loses nothing) and no read is torn.
TEST(SequenceLockTest, HoldsExcludeEachOtherAcrossPausesAndSharing) {
  constexpr uint64_t kOwnerHolds = 200000;
  constexpr uint64_t kAsideHolds = 300;
  constexpr int kAsideThreads = 2;
  constexpr uint64_t kSecondWriterHolds = 20000;
  constexpr int kReaders = 2;
  Guarded guarded;
  guarded.Hold(SequenceLock::Claim::kClaim);  // the owner is this thread
  std::atomic<bool> owner_done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kAsideThreads; ++t)
    threads.emplace_back([&] {
      for (uint64_t i = 0; i < kAsideHolds; ++i) guarded.Hold(SequenceLock::Claim::kLeave);
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      while (!owner_done.load())
        if (!guarded.ReadWhole()) ++torn;
    });
  threads.emplace_back([&] {
    while (guarded.count.load(std::memory_order_relaxed) < kOwnerHolds / 2)
      std::this_thread::yield();
    for (uint64_t i = 0; i < kSecondWriterHolds; ++i) guarded.Hold(SequenceLock::Claim::kClaim);
  });
  for (uint64_t i = 0; i < kOwnerHolds; ++i) guarded.Hold(SequenceLock::Claim::kClaim);
  owner_done.store(true);
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(guarded.count.load(),
            1 + kOwnerHolds + kAsideThreads * kAsideHolds + kSecondWriterHolds);
  EXPECT_FALSE(guarded.lock.owned());
}

}  // namespace
