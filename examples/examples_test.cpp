// examples_test.cpp: the C client and the C++ watcher against a real
// varhost, as a user would run them.
#include "host_fixture.h"

namespace {

using ExamplesTest = HostFixture;

Finished RunClient(const std::string &endpoint, const std::string &text) {
  return RunToEnd({EXAMPLE_CLIENT, endpoint, text});
}

TEST_F(ExamplesTest, ClientCreatesOnceThenSetsAndReadsBack) {
  const Finished first = RunClient(endpoint_, "hello");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "greeting 101 hello\n");
  const Finished second = RunClient(endpoint_, "again");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "greeting 101 again\n");
  EXPECT_EQ(Value("greeting"), "again");
}

// Nothing listening is told at once as a refused connection (the client
// waits 2 s for an answer otherwise).
TEST_F(ExamplesTest, ClientReportsThatNothingListens) {
  StopHost();
  const Finished done = RunClient(endpoint_, "hello");
  EXPECT_EQ(done.status, 1);
  EXPECT_EQ(done.err,
            "client: greeting: QUILLO_ERR_TRANSPORT: " + endpoint_ + ": connection refused\n");
}

TEST_F(ExamplesTest, WatcherPrintsStatesThenEveryChangeInOrder) {
  ASSERT_EQ(RunClient(endpoint_, "zero").status, 0);
  Child watcher({EXAMPLE_WATCHER, endpoint_, "3"});
  EXPECT_EQ(watcher.ReadLine(), "state greeting zero");
  EXPECT_EQ(watcher.ReadLine(), "ready");
  for (const char *text : {"one", "two", "three"}) ASSERT_EQ(RunClient(endpoint_, text).status, 0);
  EXPECT_EQ(watcher.ReadLine(), "change greeting one");
  EXPECT_EQ(watcher.ReadLine(), "change greeting two");
  EXPECT_EQ(watcher.ReadLine(), "change greeting three");
  EXPECT_EQ(watcher.Finish(), 0) << watcher.err();
}

}  // namespace
