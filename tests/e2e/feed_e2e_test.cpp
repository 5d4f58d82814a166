// feed_e2e_test.cpp: the change feed end to end: the real varhost, watched
// and driven by real varctl processes over TCP on the loopback. A watcher
// sees every change of concurrent writers once and in order; a watcher
// stopped while the journal overflows says so and ends agreeing with a
// fresh snapshot; a restart of the host shows as a new epoch; dump and load
// carry a registry over; blocking waits take each flip once.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/host_fixture.h"

namespace {

constexpr int kWriters = 8;

class FeedEndToEndTest : public HostFixture {
 protected:
  // A watcher, started and past its first line, which says where it starts.
  std::unique_ptr<Child> Watch(std::vector<std::string> args) {
    args.insert(args.begin(), {VARCTL, "--endpoint", endpoint_, "--json", "watch"});
    auto watcher = std::make_unique<Child>(args);
    const json start = json::parse(watcher->ReadLine(), nullptr, false);
    EXPECT_EQ(start.value("kind", ""), "start") << start;
    epoch_ = start.value("epoch", uint64_t{0});
    return watcher;
  }

  static json Next(Child &watcher) { return json::parse(watcher.ReadLine(), nullptr, false); }

  // "set NAME=1 NAME=2 ..." for values first..last, as one batch.
  void SetRun(const std::string &name, int first, int last) {
    std::vector<std::string> args = {"set"};
    for (int value = first; value <= last; ++value)
      args.push_back(name + "=" + std::to_string(value));
    const Finished done = Ctl(args);
    EXPECT_EQ(done.status, kExitOk) << done.err;
  }

  // name -> value, from a dump.
  std::map<std::string, std::string> Dumped() {
    const json dump = json::parse(Ctl({"dump"}).out, nullptr, false);
    std::map<std::string, std::string> values;
    for (const json &variable : dump["variables"]) values[variable["name"]] = variable["value"];
    return values;
  }

  uint64_t epoch_ = 0;
};

TEST_F(FeedEndToEndTest, AWatcherSeesEveryChangeOfEightWritersOnceInOrder) {
  constexpr int kRuns = 10, kPerRun = 20;
  for (int w = 0; w < kWriters; ++w) Ok({"create", "w" + std::to_string(w), "--init", "0"});
  std::unique_ptr<Child> watcher = Watch({"--count", std::to_string(kWriters * kRuns * kPerRun)});

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int run = 0; run < kRuns; ++run)
        SetRun("w" + std::to_string(w), run * kPerRun + 1, (run + 1) * kPerRun);
    });
  std::map<std::string, int> last;
  uint64_t seq = 0;
  for (int i = 0; i < kWriters * kRuns * kPerRun; ++i) {
    const json event = Next(*watcher);
    ASSERT_EQ(event.value("kind", ""), "write") << event;
    // Nothing else changes meanwhile, so the numbers follow one another.
    if (i > 0) {
      ASSERT_EQ(event["seq"].get<uint64_t>(), seq + 1);
    }
    seq = event["seq"];
    const std::string name = event["name"];
    ASSERT_EQ(std::stoi(event["value"].get<std::string>()), ++last[name]) << name;
  }
  for (std::thread &writer : writers) writer.join();
  EXPECT_EQ(watcher->Finish(), kExitOk);
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(last["w" + std::to_string(w)], kRuns * kPerRun);
}

// Locks, unlocks and record updates are events too, shown by their kind: a
// watcher (and the page, through the same feed) keeps the flags true.
TEST_F(FeedEndToEndTest, AWatcherSeesLocksUnlocksAndUpdatesAsTheyHappen) {
  Ok({"create", "speed", "--init", "5"});
  std::unique_ptr<Child> watcher = Watch({"--count", "4"});
  Ok({"lock", "speed"});
  Ok({"lock", "speed"});  // changes nothing, so no event
  Ok({"unlock", "speed"});
  Ok({"update", "101", "speed", "--desc", "motor", "--persist"});
  Ok({"set", "speed", "6"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"lock", "5"}, {"unlock", "5"}, {"update", "5"}, {"write", "6"}};
  for (const auto &[kind, value] : expected) {
    const json event = Next(*watcher);
    EXPECT_EQ(event.value("kind", ""), kind) << event;
    EXPECT_EQ(event.value("name", ""), "speed") << event;
    EXPECT_EQ(event.value("value", ""), value) << event;
  }
  EXPECT_EQ(watcher->Finish(), kExitOk);
}

// A watched name that nothing has yet is said at once, and the watch goes
// on to show its creation; a pattern shows only the names it matches, a
// matching variable created later included.
TEST_F(FeedEndToEndTest, AWatchOfAPatternAndAMissingNameShowsOnlyTheirEventsAndCreations) {
  Ok({"create", "axis0", "--init", "0"});
  Ok({"create", "speed", "--init", "0"});
  std::unique_ptr<Child> watcher = Watch({"--count", "4", "axis*", "mode"});
  const json missing = Next(*watcher);
  EXPECT_EQ(missing.value("kind", ""), "missing") << missing;
  EXPECT_EQ(missing.value("name", ""), "mode") << missing;
  Ok({"set", "speed", "1"});
  Ok({"set", "axis0", "1"});
  Ok({"create", "axis1", "--init", "7"});
  Ok({"create", "mode", "--init", "auto"});
  Ok({"set", "speed", "2"});
  Ok({"set", "mode", "manual"});
  const std::vector<std::vector<std::string>> expected = {{"write", "axis0", "1"},
                                                          {"create", "axis1", "7"},
                                                          {"create", "mode", "auto"},
                                                          {"write", "mode", "manual"}};
  for (const std::vector<std::string> &want : expected) {
    const json event = Next(*watcher);
    EXPECT_EQ(event.value("kind", ""), want[0]) << event;
    EXPECT_EQ(event.value("name", ""), want[1]) << event;
    EXPECT_EQ(event.value("value", ""), want[2]) << event;
  }
  EXPECT_EQ(watcher->Finish(), kExitOk);
}

// The plain form says it in words.
TEST_F(FeedEndToEndTest, AWatchOfAMissingNameSaysSoInWords) {
  Child watcher({VARCTL, "--endpoint", endpoint_, "watch", "--count", "1", "mode", "ax*"});
  EXPECT_NE(watcher.ReadLine().find(" watching from #"), std::string::npos);
  const std::string first = watcher.ReadLine(), second = watcher.ReadLine();
  EXPECT_NE(first.find(" ax*: no variable matches yet; watching for its creation"),
            std::string::npos)
      << first;
  EXPECT_NE(second.find(" mode: no such variable yet; watching for its creation"),
            std::string::npos)
      << second;
  Ok({"create", "mode", "--init", "auto"});
  EXPECT_NE(watcher.ReadLine().find(" create mode auto"), std::string::npos);
  EXPECT_EQ(watcher.Finish(), kExitOk);
}

// The writes go through one load of a dump that names the same variables
// over and over: 10^5 sets, far more than the journal holds.
TEST_F(FeedEndToEndTest, AStoppedWatcherResynchronisesAndThenAgreesWithAFreshSnapshot) {
  constexpr int kChanges = 100000, kVariables = 10;
  // A host that keeps few messages for a subscriber, so that the stopped
  // watcher surely misses pushed events.
  setenv("QUILLO_PUBLISH_HWM", "16", 1);
  RestartHost();
  unsetenv("QUILLO_PUBLISH_HWM");
  std::map<std::string, std::string> view;
  for (int v = 0; v < kVariables; ++v) {
    Ok({"create", "v" + std::to_string(v), "--init", "0"});
    view["v" + std::to_string(v)] = "0";
  }
  Ok({"create", "done", "--init", "0"});
  view["done"] = "0";
  json writes = json::array();
  for (int i = 1; i <= kChanges; ++i)
    writes.push_back(
        {{"name", "v" + std::to_string(i % kVariables)}, {"value", std::to_string(i)}});
  const std::string file = dir_ / "writes.json";
  std::ofstream(file) << json{{"variables", writes}}.dump();

  std::unique_ptr<Child> watcher = Watch({});
  watcher->Signal(SIGSTOP);
  const Finished load = Ctl({"--timeout", "60000", "load", file});
  ASSERT_EQ(load.status, kExitOk) << load.err;
  watcher->Signal(SIGCONT);
  Ok({"set", "done", "1"});

  bool resynchronised = false;
  for (;;) {
    const json line = Next(*watcher);
    ASSERT_TRUE(line.is_object()) << "the watcher stopped early";
    const std::string kind = line["kind"];
    if (kind == "resync") {
      EXPECT_EQ(line["reason"], "missed");
      EXPECT_EQ(line["epoch"], epoch_);
      resynchronised = true;
      continue;
    }
    view[line["name"]] = line["value"];
    if (line["name"] == "done" && line["value"] == "1") break;
  }
  EXPECT_TRUE(resynchronised);
  EXPECT_EQ(view, Dumped());
  EXPECT_GE(Ok({"stats"})["counters"]["feed_resyncs"].get<uint64_t>(), 1u);
}

TEST_F(FeedEndToEndTest, ARestartOfTheHostIsSeenAsANewEpoch) {
  Ok({"create", "kept", "--init", "1", "--persist"});
  std::unique_ptr<Child> watcher = Watch({});
  const std::string endpoint = endpoint_;
  ASSERT_EQ(StopHost(), 0);
  ASSERT_TRUE(StartHostAt(endpoint, dir_.path()));
  Ok({"set", "kept", "2"});

  json line = Next(*watcher);
  ASSERT_EQ(line.value("kind", ""), "resync") << line << watcher->err();
  EXPECT_EQ(line["reason"], "restart");
  EXPECT_NE(line["epoch"], epoch_);
  // What the new host holds is shown, whether the write came before or after
  // the watcher's new snapshot.
  do line = Next(*watcher);
  while (line.is_object() && line["value"] != "2");
  EXPECT_EQ(line.value("name", ""), "kept");
}

TEST_F(FeedEndToEndTest, DumpLoadIntoAnEmptyHostAndDumpAgainGiveTheSameJson) {
  Ok({"create", "speed", "--desc", "motor speed", "--init", "12.5", "--persist"});
  Ok({"create", "mode", "--init", "auto"});
  Ok({"create", "quote", "--desc", "a \"b\" \\ c", "--init", "x"});
  Ok({"set", "mode", "manual"});
  Ok({"set", "quote", "tab\there \\ \"q\""});
  Ok({"create", "count", "--init", "7"});
  const std::string first = dir_ / "first.json", second = dir_ / "second.json";
  Ok({"dump", first});
  ASSERT_EQ(StopHost(), 0);

  TempDir empty;
  ASSERT_TRUE(StartHostAt(FreeLoopbackEndpoint(), empty.path()));
  const json loaded = Ok({"load", first});
  EXPECT_EQ(loaded["created"], 4);
  Ok({"dump", second});
  std::ifstream a(first), b(second);
  const std::string one((std::istreambuf_iterator<char>(a)), {}),
      two((std::istreambuf_iterator<char>(b)), {});
  EXPECT_EQ(one, two);
  EXPECT_NE(one.find("\"motor speed\""), std::string::npos) << one;

  // Loading again sets every variable; a locked one is refused with its code.
  Ok({"lock", "mode"});
  const Finished again = Ctl({"load", first});
  EXPECT_EQ(again.status, kExitResult);
  EXPECT_NE(again.err.find("mode: VAR_ERR_LOCKED"), std::string::npos) << again.err;
}

TEST_F(FeedEndToEndTest, BlockingWaitersTakeEachFlipExactlyOnce) {
  Ok({"create", "flag", "--init", "0"});
  std::vector<std::unique_ptr<Child>> waiters;
  for (int i = 0; i < 2; ++i)
    waiters.push_back(std::make_unique<Child>(std::vector<std::string>{
        VARCTL, "--endpoint", endpoint_, "wait", "flag", "1", "--block", "--timeout", "60000"}));
  for (int flip = 0; flip < 2; ++flip) {
    Ok({"set", "flag", "1"});
    while (Value("flag") != "0") std::this_thread::yield();
  }
  for (auto &waiter : waiters) EXPECT_EQ(waiter->Finish(), kExitOk) << waiter->err();
  Ok({"set", "flag", "1"});
  EXPECT_EQ(Value("flag"), "1") << "no waiter is left to take a third flip";

  const Finished late = Ctl({"wait", "nosuch", "1", "--block", "--timeout", "100"});
  EXPECT_EQ(late.status, kExitResult);
  EXPECT_NE(late.err.find("VAR_ERR_NOT_FOUND"), std::string::npos) << late.err;
  // Waiters that missed nothing never made the host resynchronise them.
  EXPECT_EQ(Ok({"stats"})["counters"]["feed_resyncs"], 0u);
}

TEST_F(FeedEndToEndTest, ManyAtOnceInfoSaveAndStats) {
  Ok({"create", "a", "--init", "1"});
  Ok({"create", "b", "--init", "x", "--persist"});
  const Finished set = Ctl({"set", "a=5", "b=y", "nosuch=1"});
  EXPECT_EQ(set.status, kExitResult);
  EXPECT_EQ(set.err, "varctl: nosuch: VAR_ERR_NOT_FOUND: no variable has this name or id\n");
  EXPECT_EQ(Ctl({"get", "a", "b"}).out, "a=5\nb=y\n");
  // A control character and the text of its escape print differently.
  Ok({"create", "raw", "--init", "x\x01"});
  Ok({"create", "escaped", "--init", "x\\x01"});
  EXPECT_EQ(Ctl({"get", "raw", "escaped"}).out, "raw=x\\x01\nescaped=x\\\\x01\n");
  const json info = Ok({"info", "b"});
  EXPECT_EQ(info["value"], "y");
  EXPECT_EQ(info["type"], "text");
  EXPECT_EQ(info["locked"], false);
  Ok({"lock", "b"});
  EXPECT_EQ(Ok({"info", "102"})["locked"], true) << "by id, b is 102";
  Ok({"unlock", "b"});
  Ok({"save"});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/var.dat"));
  const json stats = Ok({"stats"});
  bool counted = false;
  for (const json &procedure : stats["procedures"])
    if (procedure["name"] == "batch_set") counted = procedure["calls"] == 1;
  EXPECT_TRUE(counted) << stats;
}

}  // namespace
