// memory_prefault_test.cpp: the populating thread changes no byte of what
// the filler writes, and never goes further ahead of the filler than its
// lead, so room reserved and never filled stays out of memory.
#include "platform/memory_prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr size_t kMiB = 1 << 20;

// An anonymous mapping, so that residence can be read page by page.
class Mapping {
 public:
  explicit Mapping(size_t size) : size_(size) {
    void *at = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    begin_ = at == MAP_FAILED ? nullptr : static_cast<unsigned char *>(at);
  }
  ~Mapping() {
    if (begin_ != nullptr) munmap(begin_, size_);
  }
  unsigned char *begin() const { return begin_; }
  // Resident pages among those of [from, from + length).
  size_t ResidentPages(size_t from, size_t length) const {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(length / page);
    if (mincore(begin_ + from, length, resident.data()) != 0) return SIZE_MAX;
    size_t count = 0;
    for (unsigned char flags : resident) count += flags & 1;
    return count;
  }

 private:
  size_t size_;
  unsigned char *begin_;
};

TEST(MemoryPrefaultTest, WhatTheFillerWritesStaysAsItWrote) {
  constexpr size_t kItems = 1 << 16;
  constexpr size_t kItemSize = 256;
  Mapping cells(kItems * kItemSize);
  Mapping entries(kItems * kItemSize / 4);
  ASSERT_NE(cells.begin(), nullptr);
  ASSERT_NE(entries.begin(), nullptr);
  {
    MemoryPrefault prefault(
        kItems, {{cells.begin(), kItems * kItemSize}, {entries.begin(), kItems * kItemSize / 4}});
    for (size_t i = 0; i < kItems; ++i) {
      memset(cells.begin() + i * kItemSize, static_cast<int>(i % 251 + 1), kItemSize);
      memset(entries.begin() + i * kItemSize / 4, static_cast<int>(i % 241 + 1), kItemSize / 4);
      if (i % 1024 == 0) prefault.Filled(i);
    }
  }
  for (size_t i = 0; i < kItems; ++i) {
    ASSERT_EQ(cells.begin()[i * kItemSize + kItemSize - 1], i % 251 + 1) << i;
    ASSERT_EQ(entries.begin()[i * kItemSize / 4], i % 241 + 1) << i;
  }
}

// With nothing filled, no more than the lead and a step are brought in,
// however long the thread runs before it is stopped.
TEST(MemoryPrefaultTest, NothingFarBeyondTheFillerIsBroughtIn) {
  constexpr size_t kSize = 256 * kMiB;
  constexpr size_t kItems = kSize / 64;
  Mapping room(kSize);
  ASSERT_NE(room.begin(), nullptr);
  {
    MemoryPrefault prefault(kItems, {{room.begin(), kSize}});
    usleep(20000);  // the thread may run as far as it is allowed
  }
  EXPECT_EQ(room.ResidentPages(64 * kMiB, kSize - 64 * kMiB), 0u);
}

}  // namespace
