// cpvar_test.cpp: the value cell: types chosen from values, the handshake
// wait, text forms, and the dirty mark.
#include "model/cpvar.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_barrier.h"

namespace {

// Cells stand alone here, tied to a dirty mark and a change signal of the
// test's own, as the registry ties them to its own.
class CellTest : public ::testing::Test {
 protected:
  std::string Text(cpvar &cell) {
    char buffer[VAR_TEXT_SIZE];
    EXPECT_EQ(cell.gets(buffer), VAR_OK);
    return buffer;
  }

  std::atomic<bool> dirty_{false};
  ChangeSignal changes_;
};

TEST_F(CellTest, NewCellIsAnEmptyUnlockedText) {
  cpvar cell(dirty_, changes_);
  EXPECT_EQ(cell.type(), VAR_TYPE_STRING);
  EXPECT_EQ(cell.geti(), 0);
  EXPECT_EQ(cell.getd(), 0.0);
  EXPECT_EQ(Text(cell), "");
  EXPECT_FALSE(cell.islock());
  const var_info zero = {};
  var_info record;
  memset(&record, 0xff, sizeof record);
  cell.info.CopyTo(&record);
  EXPECT_EQ(memcmp(&record, &zero, sizeof zero), 0);
}

struct RealCase {
  double value;
  int32_t type;
  const char *text;
};

TEST_F(CellTest, RealsWithinToleranceOfAnIntegerBecomeIntegers) {
  const double inf = std::numeric_limits<double>::infinity();
  const RealCase cases[] = {
      {2.000001, VAR_TYPE_INT, "2"},          {1.9999999, VAR_TYPE_INT, "2"},
      {-3.000004, VAR_TYPE_INT, "-3"},        {2.00001, VAR_TYPE_DOUBLE, "2.00001000"},
      {12.5, VAR_TYPE_DOUBLE, "12.50000000"}, {3e9, VAR_TYPE_DOUBLE, "3000000000.00000000"},
      {inf, VAR_TYPE_DOUBLE, "inf"},          {-inf, VAR_TYPE_DOUBLE, "-inf"},
  };
  for (const RealCase &c : cases) {
    cpvar cell(dirty_, changes_);
    cell.setd(c.value);
    EXPECT_EQ(cell.type(), c.type) << c.value;
    EXPECT_EQ(Text(cell), c.text) << c.value;
  }
  cpvar nan_cell(dirty_, changes_);
  nan_cell.setd(std::nan(""));
  EXPECT_EQ(nan_cell.type(), VAR_TYPE_DOUBLE);
  EXPECT_TRUE(std::isnan(nan_cell.getd()));
}

struct TextCase {
  const char *text;
  int32_t type;
  int32_t as_int;
  double as_double;
};

TEST_F(CellTest, TextsThatReadAsNumbersBecomeNumbers) {
  const TextCase cases[] = {
      {"42", VAR_TYPE_INT, 42, 42.0},      {"-7", VAR_TYPE_INT, -7, -7.0},
      {"4.0", VAR_TYPE_INT, 4, 4.0},       {"4.5", VAR_TYPE_DOUBLE, 5, 4.5},
      {"1e3", VAR_TYPE_INT, 1000, 1000.0}, {"abc", VAR_TYPE_STRING, 0, 0.0},
      {"", VAR_TYPE_STRING, 0, 0.0},       {" 12", VAR_TYPE_STRING, 0, 0.0},
  };
  for (const TextCase &c : cases) {
    cpvar cell(dirty_, changes_);
    EXPECT_EQ(cell.sets(c.text), VAR_OK);
    EXPECT_EQ(cell.type(), c.type) << c.text;
    EXPECT_EQ(cell.geti(), c.as_int) << c.text;
    EXPECT_EQ(cell.getd(), c.as_double) << c.text;
  }
}

TEST_F(CellTest, OverlongTextIsCutWithinItsField) {
  cpvar cell(dirty_, changes_);
  const std::string long_text(300, 'x');
  EXPECT_EQ(cell.sets(long_text.c_str()), VAR_OK);
  EXPECT_EQ(std::string(cell.strval()), std::string(VAR_TEXT_SIZE - 1, 'x'));
  EXPECT_EQ(Text(cell), std::string(VAR_TEXT_SIZE - 1, 'x'));
}

TEST_F(CellTest, NumberWriteKeepsTheLastTextInStrval) {
  cpvar cell(dirty_, changes_);
  cell.sets("abc");
  cell.seti(7);
  EXPECT_EQ(cell.type(), VAR_TYPE_INT);
  EXPECT_EQ(Text(cell), "7");
  EXPECT_STREQ(cell.strval(), "abc");
}

// strval() hands out the address of the text field: it shows the current
// text after any later write, longer or shorter, for as long as the cell
// lives, and behind the terminator the bytes that longer texts left.
TEST_F(CellTest, StrvalAddressFollowsEveryLaterText) {
  const std::string longest(VAR_TEXT_SIZE - 1, 'L');
  struct Step {
    const char *write;  // a text, or null for a number write
    const char *shown;
  };
  const Step steps[] = {
      {"ab", "ab"},
      {"a text far longer than the first one, in a larger storage", nullptr},
      {longest.c_str(), longest.c_str()},
      {"short", "short"},
      {nullptr, "short"},
      {"", ""},
  };
  for (bool pinned_first : {true, false}) {
    cpvar cell(dirty_, changes_);
    const char *address = pinned_first ? cell.strval() : nullptr;
    if (address != nullptr) {
      EXPECT_STREQ(address, "");
    }
    for (const Step &step : steps) {
      if (step.write != nullptr)
        cell.sets(step.write);
      else
        cell.seti(12);
      if (address == nullptr) address = cell.strval();
      EXPECT_STREQ(address, step.shown != nullptr ? step.shown : step.write);
      EXPECT_EQ(cell.strval(), address);
    }
    EXPECT_EQ(address[1], 'h');  // "short" left its bytes behind the empty text
    EXPECT_EQ(address[VAR_TEXT_SIZE - 2], 'L');
    EXPECT_EQ(address[VAR_TEXT_SIZE - 1], '\0');
  }
}

// A number that was never a text shows the empty text, and a text grown
// across storages reads back whole through gets().
TEST_F(CellTest, TextStorageGrowsWithoutLosingTheText) {
  cpvar number(dirty_, changes_);
  number.seti(5);
  EXPECT_STREQ(number.strval(), "");
  cpvar cell(dirty_, changes_);
  std::string text;
  for (int length = 0; length < VAR_TEXT_SIZE + 8; ++length) {
    text.push_back(static_cast<char>('a' + length % 26));
    cell.sets(text.c_str());
    EXPECT_EQ(Text(cell), text.substr(0, VAR_TEXT_SIZE - 1));
  }
}

// One thread writes texts without pause, and each write holds the cell a
// while (its announcement is slow here); a reader of the same variable must
// still get on. Before, it could read only in the instants between two
// holds and next to never did; now it takes the lock after a few failed
// tries, ahead of the writer's next hold, so it reads about once in every
// few writes. The bound asked here is lenient by far against that.
TEST_F(CellTest, BusyTextWriterDoesNotStarveReaders) {
  constexpr int kWriters = 2;
  constexpr int kWrites = 20000;
  constexpr int kWritesPerRead = 4;
  constexpr int kHoldSpins = 2000;
  struct SlowListener : ChangeListener {
    void VariableChanged(const VariableChange &) override {
      for (int i = 0; i < kHoldSpins; ++i) spins.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int> spins{0};
  } listener;
  const std::string texts[] = {std::string(100, 'a'), std::string(100, 'b')};
  cpvar cell(dirty_, changes_);
  cell.sets(texts[0].c_str());
  cell.Enlist();
  changes_.Listen(&listener);
  std::atomic<int> writing{kWriters};
  std::atomic<bool> reader_ready{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&] {
      while (!reader_ready) std::this_thread::yield();
      for (int i = 0; i < kWrites / kWriters; ++i) cell.sets(texts[i & 1].c_str());
      --writing;
    });
  int reads = 0;
  int bad = 0;
  char buffer[VAR_TEXT_SIZE];
  reader_ready = true;
  while (writing > 0) {
    cell.gets(buffer);
    if (buffer != texts[0] && buffer != texts[1]) ++bad;
    ++reads;
  }
  for (std::thread &writer : writers) writer.join();
  changes_.Listen(nullptr);
  EXPECT_EQ(bad, 0);
  EXPECT_GE(reads, kWrites / kWritesPerRead);
}

TEST_F(CellTest, WaitFlipsTheExpectedIntegerOnce) {
  cpvar cell(dirty_, changes_);
  cell.seti(1);
  EXPECT_EQ(cell.wait(1), VAR_OK);
  EXPECT_EQ(cell.geti(), 0);
  EXPECT_EQ(cell.wait(1), VAR_ERR_WAIT);
  EXPECT_EQ(cell.wait(0), VAR_OK);
  EXPECT_EQ(cell.geti(), 1);
  cell.seti(5);
  EXPECT_EQ(cell.wait(5), VAR_OK);
  EXPECT_EQ(cell.geti(), 0);
}

TEST_F(CellTest, WaitRefusesTextsAndReals) {
  cpvar text(dirty_, changes_);
  text.sets("0");
  text.sets("zero");
  EXPECT_EQ(text.wait(0), VAR_ERR_WAIT);
  EXPECT_STREQ(text.strval(), "zero");
  cpvar real(dirty_, changes_);
  real.setd(0.5);
  EXPECT_EQ(real.wait(0), VAR_ERR_WAIT);
  EXPECT_EQ(real.getd(), 0.5);
}

TEST_F(CellTest, LockFlagDoesNotStopTheCell) {
  cpvar cell(dirty_, changes_);
  cell.seti(1);
  cell.lock();
  EXPECT_TRUE(cell.islock());
  EXPECT_EQ(cell.wait(1), VAR_OK);
  EXPECT_EQ(cell.seti(9), VAR_OK);
  EXPECT_EQ(cell.geti(), 9);
  cell.unlock();
  EXPECT_FALSE(cell.islock());
}

TEST_F(CellTest, PersistentWritesMarkTheRegistryAndWaitsNever) {
  cpvar persistent(dirty_, changes_);
  persistent.info.persist = 1;
  persistent.seti(3);
  EXPECT_TRUE(dirty_.load());

  dirty_ = false;
  persistent.seti(3);  // the same value still marks
  EXPECT_TRUE(dirty_.load());

  dirty_ = false;
  EXPECT_EQ(persistent.wait(3), VAR_OK);
  EXPECT_FALSE(dirty_.load());

  cpvar volatile_cell(dirty_, changes_);
  volatile_cell.seti(1);
  volatile_cell.setd(2.5);
  volatile_cell.sets("x");
  EXPECT_FALSE(dirty_.load());
}

TEST_F(CellTest, NullPointersChangeNothing) {
  cpvar cell(dirty_, changes_);
  cell.info.persist = 1;
  cell.sets("keep");
  dirty_ = false;
  EXPECT_EQ(cell.sets(nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(cell.gets(nullptr), VAR_ERR_PARAM);
  EXPECT_STREQ(cell.strval(), "keep");
  EXPECT_FALSE(dirty_.load());
}

TEST_F(CellTest, HugeRealsGetABoundedFormThatReadsBack) {
  for (double value : {1e245, -1e300, std::numeric_limits<double>::max()}) {
    cpvar cell(dirty_, changes_);
    cell.setd(value);
    const std::string text = Text(cell);
    EXPECT_LT(text.size(), static_cast<size_t>(VAR_TEXT_SIZE));
    cpvar again(dirty_, changes_);
    again.sets(text.c_str());
    EXPECT_EQ(again.type(), VAR_TYPE_DOUBLE) << text;
    EXPECT_EQ(again.getd(), value) << text;
  }
}

// Writers store whole values of every type, each writer its own; readers
// must only ever see one of those values whole, never a text of two writers
// or a type with another's number.
TEST_F(CellTest, ReadersNeverSeeATornOrMixedValue) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 4;
  constexpr int kWritesEach = 20000;
  std::vector<std::string> texts;
  std::vector<std::string> allowed;
  for (int w = 0; w < kWriters; ++w) {
    texts.push_back(std::string(VAR_TEXT_SIZE - 1, static_cast<char>('a' + w)));
    allowed.push_back(texts.back());
    allowed.push_back(std::to_string(1000 + w));
    allowed.push_back(std::to_string(w) + ".50000000");
  }
  allowed.push_back("");  // the new cell's empty text

  cpvar cell(dirty_, changes_);
  std::atomic<int> writing{kWriters};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kWritesEach; ++i) {
        switch (i % 3) {
          case 0: cell.sets(texts[w].c_str()); break;
          case 1: cell.seti(1000 + w); break;
          default: cell.setd(w + 0.5); break;
        }
      }
      --writing;
    });
  for (int r = 0; r < kReaders; ++r)
    threads.emplace_back([&] {
      char buffer[VAR_TEXT_SIZE];
      while (writing > 0) {
        cell.gets(buffer);
        if (std::find(allowed.begin(), allowed.end(), buffer) == allowed.end()) ++bad;
        const double real = cell.getd();
        const bool known = real == 0.0 || (real >= 1000 && real < 1000 + kWriters) ||
                           (real - static_cast<int>(real) == 0.5 && real < kWriters);
        if (!known) ++bad;
      }
    });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

// The cell's lock goes to the first thread that writes the variable once it
// is in the registry: not to the registry's own writes before (a record's
// initial value) or after (start-up's replay), and not to its holds.
TEST_F(CellTest, TheLockGoesToTheFirstWriterAfterTheRegistry) {
  struct Step {
    const char *what;
    void (*act)(cpvar &cell);
    bool owned_after;
  };
  const bool barrier = ProcessBarrierAvailable();
  const Step steps[] = {
      {"first value", [](cpvar &cell) { cell.SetFirst("5"); }, false},
      {"a write before the registry", [](cpvar &cell) { cell.seti(4); }, false},
      {"enlisted", [](cpvar &cell) { cell.Enlist(); }, false},
      {"replay", [](cpvar &cell) { cell.Restore("text"); }, false},
      {"record announced", [](cpvar &cell) { cell.AnnounceRecord(ChangeKind::kUpdated); }, false},
      {"text pinned", [](cpvar &cell) { cell.strval(); }, false},
      {"first write", [](cpvar &cell) { cell.seti(6); }, barrier},
      {"a write elsewhere", [](cpvar &cell) { std::thread([&] { cell.setd(1.5); }).join(); },
       false},
  };
  cpvar cell(dirty_, changes_);
  for (const Step &step : steps) {
    step.act(cell);
    EXPECT_EQ(cell.LockOwned(), step.owned_after) << step.what;
  }
  EXPECT_EQ(Text(cell), "1.50000000");
}

// Of many callers waiting at once for the value a variable holds, exactly
// one wins each round.
TEST_F(CellTest, ExactlyOneWaiterWinsEachHandshake) {
  constexpr int kWaiters = 8;
  constexpr int kRounds = 2000;
  constexpr int32_t kExpected = 7;
  cpvar cell(dirty_, changes_);
  cell.seti(kExpected);
  std::atomic<int> winners{0};
  std::vector<int> winners_by_round;
  std::barrier round_end(kWaiters, [&]() noexcept {
    winners_by_round.push_back(winners.exchange(0));
    cell.seti(kExpected);
  });
  std::vector<std::thread> waiters;
  for (int t = 0; t < kWaiters; ++t)
    waiters.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (cell.wait(kExpected) == VAR_OK) ++winners;
        round_end.arrive_and_wait();
      }
    });
  for (std::thread &waiter : waiters) waiter.join();
  EXPECT_EQ(winners_by_round, std::vector<int>(kRounds, 1));
}

// Every value write, every successful wait and every change of the lock
// flag of an enlisted cell is announced, with the value it leaves and the
// name the variable has then; reads, refusals and locks that change nothing
// are not, nor anything before the cell is enlisted.
TEST_F(CellTest, WritesSuccessfulWaitsAndLockChangesAreAnnouncedWithTheirValues) {
  struct Recorder : ChangeListener {
    void VariableChanged(const VariableChange &change) override {
      char text[VAR_TEXT_SIZE];
      ChangeText(change, text);
      seen.push_back({change.kind, change.type, text, change.name});
      cell = change.cell;
    }
    struct Seen {
      ChangeKind kind;
      int32_t type;
      std::string text;
      std::string name = "speed";
      bool operator==(const Seen &) const = default;
    };
    std::vector<Seen> seen;
    cpvar *cell = nullptr;
  } recorder;
  changes_.Listen(&recorder);
  cpvar cell(dirty_, changes_);
  strcpy(cell.info.name, "speed");
  cell.seti(9);  // not enlisted yet
  cell.Enlist();
  cell.seti(1);
  cell.setd(2.5);
  cell.sets("x");
  cell.sets("4.0");
  cell.seti(1);
  EXPECT_EQ(cell.wait(1), VAR_OK);
  EXPECT_EQ(cell.wait(1), VAR_ERR_WAIT);
  EXPECT_EQ(cell.sets(nullptr), VAR_ERR_PARAM);
  char buffer[VAR_TEXT_SIZE];
  cell.gets(buffer);
  cell.geti();
  cell.lock();
  cell.lock();
  cell.AnnounceUpdate("rate");
  cell.unlock();
  cell.unlock();
  changes_.Listen(nullptr);
  using Seen = Recorder::Seen;
  const std::vector<Seen> expected = {
      {ChangeKind::kWritten, VAR_TYPE_INT, "1"},
      {ChangeKind::kWritten, VAR_TYPE_DOUBLE, "2.50000000"},
      {ChangeKind::kWritten, VAR_TYPE_STRING, "x"},
      {ChangeKind::kWritten, VAR_TYPE_INT, "4"},
      {ChangeKind::kWritten, VAR_TYPE_INT, "1"},
      {ChangeKind::kWaited, VAR_TYPE_INT, "0"},
      {ChangeKind::kLocked, VAR_TYPE_INT, "0"},
      {ChangeKind::kUpdated, VAR_TYPE_INT, "0", "rate"},
      {ChangeKind::kUnlocked, VAR_TYPE_INT, "0", "rate"},
  };
  EXPECT_EQ(recorder.seen, expected);
  EXPECT_EQ(recorder.cell, &cell);
}

}  // namespace
