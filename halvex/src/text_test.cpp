/*
 * text_test.cpp: the text copies, checked against a guarded buffer so that
 * a byte written past the allowed room shows.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex.h"

namespace {

constexpr char kGuard = '#';
constexpr size_t kBufferSize = 300;

struct Buffer {
  Buffer() { std::memset(bytes, kGuard, sizeof bytes); }
  // Bytes from `from` on that still hold the guard.
  bool GuardIntactFrom(size_t from) const {
    for (size_t i = from; i < sizeof bytes; ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  char bytes[kBufferSize];
};

TEST(CommStrcpyTest, CopiesWholeTextAndTerminator) {
  for (const std::string &text :
       std::vector<std::string>{"", "a", "speed", std::string(255, 'x')}) {
    Buffer buffer;
    EXPECT_EQ(comm_strcpy(buffer.bytes, text.c_str(), 0), buffer.bytes);
    EXPECT_EQ(std::string(buffer.bytes), text);
    EXPECT_TRUE(buffer.GuardIntactFrom(text.size() + 1)) << text.size();
  }
}

TEST(CommStrcpyTest, NullArguments) {
  Buffer buffer;
  EXPECT_EQ(comm_strcpy(buffer.bytes, nullptr, 0), buffer.bytes);
  EXPECT_STREQ(buffer.bytes, "");
  EXPECT_TRUE(buffer.GuardIntactFrom(1));
  EXPECT_EQ(comm_strcpy(nullptr, "text", 0), nullptr);
}

struct BoundedCase {
  std::string source;
  int32_t size;
  std::string expected;
};

TEST(CommStrncpyTest, KeepsAtMostSizeLessOneCharacters) {
  const std::string long_text(400, 'y');
  const std::vector<BoundedCase> cases = {
      {"speed", 256, "speed"}, {"", 256, ""},  {"abc", 4, "abc"},  // exactly fits
      {"abcd", 4, "abc"},      {"abc", 1, ""}, {long_text, 256, std::string(255, 'y')},
  };
  for (const auto &c : cases) {
    Buffer buffer;
    EXPECT_EQ(comm_strncpy(buffer.bytes, c.source.c_str(), c.size, 0), buffer.bytes);
    EXPECT_EQ(std::string(buffer.bytes), c.expected) << c.source.size() << "/" << c.size;
    EXPECT_TRUE(buffer.GuardIntactFrom(c.expected.size() + 1)) << c.source.size() << "/" << c.size;
  }
}

TEST(CommStrncpyTest, NonPositiveSizeWritesNothing) {
  for (int32_t size : {0, -1, INT32_MIN}) {
    Buffer buffer;
    EXPECT_EQ(comm_strncpy(buffer.bytes, "abc", size, 0), buffer.bytes);
    EXPECT_TRUE(buffer.GuardIntactFrom(0)) << size;
  }
}

// The source is read no further than size - 1 characters, so a field that
// holds no terminator is safe to copy. The source here is an exact-size
// heap block, where the address sanitizer sees any read beyond it.
TEST(CommStrncpyTest, ReadsSourceNoFurtherThanTheBound) {
  constexpr int32_t kSize = 8;
  std::vector<char> unterminated(kSize - 1, 'z');
  Buffer buffer;
  comm_strncpy(buffer.bytes, unterminated.data(), kSize, 0);
  EXPECT_EQ(std::string(buffer.bytes), std::string(kSize - 1, 'z'));
}

TEST(CommStrncpyTest, NullArguments) {
  Buffer buffer;
  EXPECT_EQ(comm_strncpy(buffer.bytes, nullptr, 256, 0), buffer.bytes);
  EXPECT_STREQ(buffer.bytes, "");
  EXPECT_TRUE(buffer.GuardIntactFrom(1));
  EXPECT_EQ(comm_strncpy(nullptr, "text", 256, 0), nullptr);
}

}  // namespace
