/*
 * current_path_test.cpp: the working directory as a 256-byte text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "halvex.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kGuard = '#';
constexpr size_t kGuardBytes = 64;
constexpr size_t kComponent = 100;  // length of each directory name made

// A buffer of SYS_PATH_SIZE bytes followed by guard bytes.
struct PathBuffer {
  PathBuffer() { std::memset(bytes, kGuard, sizeof bytes); }
  bool GuardIntact() const {
    for (size_t i = SYS_PATH_SIZE; i < sizeof bytes; ++i) {
      if (bytes[i] != kGuard) return false;
    }
    return true;
  }
  char bytes[SYS_PATH_SIZE + kGuardBytes];
};

// The directory we change into is resolved (realpath), as getcwd answers.
std::string Resolved(const std::string &path) {
  char *resolved = realpath(path.c_str(), nullptr);
  std::string result = resolved == nullptr ? std::string() : resolved;
  free(resolved);
  return result;
}

TEST(CurrentPathTest, AnswersWorkingDirectory) {
  TempDir dir;
  const std::string expected = Resolved(dir.path());
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  PathBuffer buffer;
  EXPECT_EQ(sys_GetCurrentPath(buffer.bytes), 0);
  EXPECT_EQ(std::string(buffer.bytes), expected);
  EXPECT_TRUE(buffer.GuardIntact());
}

TEST(CurrentPathTest, RootGivesEmptyText) {
  ASSERT_EQ(chdir("/"), 0);
  PathBuffer buffer;
  EXPECT_EQ(sys_GetCurrentPath(buffer.bytes), 0);
  EXPECT_STREQ(buffer.bytes, "");
}

// Grows a directory chain inside base until its resolved path is `length`
// characters long, and changes into it.
void EnterDirectoryOfLength(const std::string &base, size_t length) {
  std::string path = Resolved(base);
  ASSERT_LT(path.size() + 2, length);
  while (path.size() < length) {
    const size_t room = length - path.size() - 1;  // less the '/'
    // Never leave a room of exactly one: it would need an empty name.
    const size_t name = room <= kComponent ? room : std::min(kComponent, room - 2);
    path += "/" + std::string(name, 'd');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  }
  ASSERT_EQ(chdir(path.c_str()), 0);
}

TEST(CurrentPathTest, LongestPathThatFits) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(EnterDirectoryOfLength(dir.path(), SYS_PATH_SIZE - 1));
  PathBuffer buffer;
  EXPECT_EQ(sys_GetCurrentPath(buffer.bytes), 0);
  EXPECT_EQ(std::strlen(buffer.bytes), static_cast<size_t>(SYS_PATH_SIZE - 1));
  EXPECT_TRUE(buffer.GuardIntact());
}

TEST(CurrentPathTest, TooLongGivesEmptyTextAndError) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(EnterDirectoryOfLength(dir.path(), SYS_PATH_SIZE));
  PathBuffer buffer;
  EXPECT_EQ(sys_GetCurrentPath(buffer.bytes), -1);
  EXPECT_STREQ(buffer.bytes, "");
  EXPECT_TRUE(buffer.GuardIntact());
}

TEST(CurrentPathTest, RemovedDirectoryGivesEmptyTextAndError) {
  TempDir dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(chdir(gone.c_str()), 0);
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  PathBuffer buffer;
  EXPECT_EQ(sys_GetCurrentPath(buffer.bytes), -1);
  EXPECT_STREQ(buffer.bytes, "");
}

TEST(CurrentPathTest, NullBuffer) { EXPECT_EQ(sys_GetCurrentPath(nullptr), -1); }

}  // namespace
