// slab_test.cpp: objects made in blocks: distinct and whole across many
// blocks, destroyed when given back, their places reused.
#include "model/slab.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counts the objects alive, so that a test sees every destruction.
struct Counted {
  explicit Counted(int64_t value_in, int *alive_in) : value(value_in), alive(alive_in) { ++*alive; }
  ~Counted() { --*alive; }
  int64_t value;
  int *alive;
  char padding[100];
};

TEST(SlabTest, ObjectsAcrossManyBlocksStayDistinctAndWhole) {
  constexpr int kObjects = 20000;  // several of the largest blocks
  int alive = 0;
  Slab<Counted> slab;
  std::vector<Counted *> made;
  std::set<Counted *> distinct;
  for (int i = 0; i < kObjects; ++i) {
    Counted *object = slab.New(i, &alive);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % alignof(Counted), 0u);
    made.push_back(object);
    distinct.insert(object);
  }
  EXPECT_EQ(distinct.size(), made.size());
  EXPECT_EQ(alive, kObjects);
  for (int i = 0; i < kObjects; ++i) EXPECT_EQ(made[i]->value, i);
  for (Counted *object : made) slab.Delete(object);
  EXPECT_EQ(alive, 0);
  slab.Clear();
}

// A reservation makes one block for what it names; objects past it, and
// places given back, are made as before.
TEST(SlabTest, ReservedRoomHoldsItsObjectsAndMoreStillCome) {
  constexpr int kReserved = 5000;
  int alive = 0;
  Slab<Counted> slab;
  Counted *first = slab.New(-1, &alive);
  ASSERT_TRUE(slab.Reserve(kReserved));
  std::vector<Counted *> made;
  for (int i = 0; i < kReserved + 100; ++i) {
    made.push_back(slab.New(i, &alive));
    ASSERT_NE(made.back(), nullptr);
  }
  for (int i = 1; i < kReserved; ++i) EXPECT_EQ(made[i], made[i - 1] + 1) << "one block";
  EXPECT_EQ(std::set<Counted *>(made.begin(), made.end()).size(), made.size());
  for (int i = 0; i < kReserved + 100; ++i) EXPECT_EQ(made[i]->value, i);
  EXPECT_EQ(first->value, -1);
  slab.Delete(first);
  EXPECT_TRUE(slab.Reserve(kReserved)) << "a free place is room enough";
  for (Counted *object : made) slab.Delete(object);
  EXPECT_EQ(alive, 0);
  slab.Clear();
}

TEST(SlabTest, AGivenBackPlaceIsReusedAndOthersKeepTheirValues) {
  int alive = 0;
  Slab<Counted> slab;
  Counted *first = slab.New(1, &alive);
  Counted *second = slab.New(2, &alive);
  slab.Delete(first);
  EXPECT_EQ(alive, 1);
  Counted *third = slab.New(3, &alive);
  EXPECT_EQ(third, first);
  EXPECT_EQ(third->value, 3);
  EXPECT_EQ(second->value, 2);
  slab.Delete(nullptr);
  slab.Delete(second);
  slab.Delete(third);
  EXPECT_EQ(alive, 0);
}

}  // namespace
