/*
 * lock_test.cpp: the recursive locks.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "halvex.h"

namespace {

constexpr int kPauseMs = 50;

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lock_ = sys_InitializeCriticalSection();
    ASSERT_NE(lock_, nullptr);
  }
  void TearDown() override { sys_DeleteCriticalSection(lock_); }

  sys_lock lock_ = nullptr;
};

TEST_F(LockTest, StaysHeldUntilEveryEnterIsLeft) {
  sys_EnterCriticalSection(lock_);
  sys_EnterCriticalSection(lock_);
  sys_LeaveCriticalSection(lock_);
  // One hold remains, so the other thread must wait for the second leave.
  // A correct lock never fails this; a broken one is caught when the other
  // thread runs within the pause.
  std::atomic<bool> other_inside{false};
  std::thread other([&] {
    sys_EnterCriticalSection(lock_);
    other_inside = true;
    sys_LeaveCriticalSection(lock_);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
  const bool entered_early = other_inside;
  sys_LeaveCriticalSection(lock_);
  other.join();
  EXPECT_FALSE(entered_early);
  EXPECT_TRUE(other_inside);
}

TEST_F(LockTest, ExcludesOtherThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000;
  long counter = 0;  // deliberately not atomic: only the lock guards it
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        sys_EnterCriticalSection(lock_);
        sys_EnterCriticalSection(lock_);
        ++counter;
        sys_LeaveCriticalSection(lock_);
        sys_LeaveCriticalSection(lock_);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(LockNullTest, NullHandleIsRefused) {
  EXPECT_EQ(sys_EnterCriticalSection(nullptr), -1);
  EXPECT_EQ(sys_LeaveCriticalSection(nullptr), -1);
  sys_DeleteCriticalSection(nullptr);
}

// A misused lock answers a code instead of throwing or corrupting itself.
TEST_F(LockTest, LeaveByAThreadThatDoesNotHoldItIsRefused) {
  static_assert(noexcept(sys_EnterCriticalSection(nullptr)));
  static_assert(noexcept(sys_LeaveCriticalSection(nullptr)));
  EXPECT_EQ(sys_LeaveCriticalSection(lock_), -1);  // nobody holds it
  ASSERT_EQ(sys_EnterCriticalSection(lock_), 0);
  int32_t other_leave = 0;
  int32_t other_try_after = 0;
  std::thread([&] { other_leave = sys_LeaveCriticalSection(lock_); }).join();
  EXPECT_EQ(other_leave, -1);
  // Still held by this thread, once: one leave frees it for the others.
  EXPECT_EQ(sys_LeaveCriticalSection(lock_), 0);
  EXPECT_EQ(sys_LeaveCriticalSection(lock_), -1);
  std::thread([&] {
    other_try_after = sys_EnterCriticalSection(lock_);
    sys_LeaveCriticalSection(lock_);
  }).join();
  EXPECT_EQ(other_try_after, 0);
}

}  // namespace
