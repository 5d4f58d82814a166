// recursive_lock_test.cpp: halvex's answer to an enter reaches the caller,
// so that nobody goes on as if holding a lock it was refused.
#include "platform/recursive_lock.h"

#include <gtest/gtest.h>

namespace {

TEST(RecursiveLockTest, AnEnterThatHalvexRefusesIsNotTakenAsHeld) {
  RecursiveLock never_made;
  EXPECT_FALSE(never_made.Enter());

  RecursiveLock lock;
  lock.Create();
  ASSERT_TRUE(lock.created());
  bool entered = false;
  if (lock.Enter()) {
    entered = true;
    lock.Leave();
  }
  EXPECT_TRUE(entered);
  lock.Delete();
  EXPECT_FALSE(lock.Enter());
}

}  // namespace
