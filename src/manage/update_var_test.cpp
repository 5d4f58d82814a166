// update_var_test.cpp: changing a variable's record by id: renames, the
// refusals and their messages, and what an update leaves alone.
#include <malloc.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "manage/var_manage.h"
#include "testing/registry_insides.h"
#include "testing/var_test.h"

namespace {

class UpdateTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    var_init();
    registry_ = CVarManage::Instance();
    var_info record = MakeRecord("speed", "motor", "7", 0);
    ASSERT_EQ(create_var(&record), VAR_OK);
    id_ = record.id;
    var_info other = MakeRecord("depth", "", "1", 0);
    ASSERT_EQ(create_var(&other), VAR_OK);
    RegistryInsides::SetDirty(registry_, false);
    log_.Clear();
  }

  var_info Update(const std::string &name, const std::string &desc, const std::string &initval,
                  int32_t persist = 0) {
    var_info record = MakeRecord(name, desc, initval, persist);
    record.id = id_;
    return record;
  }

  var_info Stored() {
    var_info record = {};
    EXPECT_EQ(get_var_info(id_, &record), VAR_OK);
    return record;
  }

  CVarManage *registry_ = nullptr;
  int32_t id_ = 0;
  RecordingLog log_;
};

TEST_F(UpdateTest, NewDescriptionKeepsNameAndValue) {
  var_info record = Update("speed", "motor speed", "9");
  const var_info before = record;
  ASSERT_EQ(update_var(&record), VAR_OK);
  EXPECT_EQ(memcmp(&record, &before, sizeof record), 0);  // only read
  EXPECT_STREQ(Stored().desc, "motor speed");
  EXPECT_STREQ(Stored().initval, "9");
  EXPECT_EQ(get_int_var("speed"), 7);  // the new initval is not the value
  EXPECT_TRUE(registry_->IsDirty());
  ASSERT_EQ(log_.Texts().size(), 1u);
  EXPECT_TRUE(log_.Has(5, "modify var speed(motor):7 --> speed(motor speed):9"));
}

TEST_F(UpdateTest, RenameMovesTheNameAndKeepsTheCell) {
  ipvar *handle = get_ipvars("speed");
  var_info record = Update("rate", "", "7");
  ASSERT_EQ(update_var(&record), VAR_OK);
  EXPECT_EQ(registry_->FindVar("speed"), nullptr);
  EXPECT_EQ(registry_->FindVar("rate"), handle);
  EXPECT_EQ(registry_->FindVarById(id_), handle);
  EXPECT_STREQ(Stored().name, "rate");
  EXPECT_EQ(ipvar_seti(handle, 11), VAR_OK);
  EXPECT_EQ(get_int_var("rate"), 11);
  var_info reuse = MakeRecord("speed");
  EXPECT_EQ(create_var(&reuse), VAR_OK);  // the old name is free
}

TEST_F(UpdateTest, RenameOnlyInLetterCaseIsARename) {
  var_info record = Update("SPEED", "", "7");
  ASSERT_EQ(update_var(&record), VAR_OK);
  EXPECT_EQ(registry_->FindVar("speed"), nullptr);
  EXPECT_NE(registry_->FindVar("SPEED"), nullptr);
}

TEST_F(UpdateTest, RenameToATakenNameIsRefusedWithTwoMessages) {
  var_info record = Update("depth", "x", "7");
  EXPECT_EQ(update_var(&record), VAR_ERR_NAME_EXISTS);
  EXPECT_FALSE(registry_->IsDirty());
  EXPECT_STREQ(Stored().name, "speed");
  EXPECT_STREQ(Stored().desc, "motor");
  EXPECT_EQ(registry_->FindVar("speed")->info.id, id_);
  ASSERT_EQ(log_.Texts().size(), 2u);
  EXPECT_EQ(log_.Levels()[0], 5);
  EXPECT_EQ(log_.Texts()[1],
            "File:manage CVarManage::UpdateVar(Line:182) modify var error. name exist.depth");
  EXPECT_EQ(log_.Levels()[1], 1);
}

TEST_F(UpdateTest, RefusalsComeInOrderAndChangeNothing) {
  var_info missing = Update("speed", "", "");
  missing.id = 9999;
  EXPECT_EQ(update_var(&missing), VAR_ERR_NOT_FOUND);
  var_info bad_and_missing = Update("9bad", "", "");
  bad_and_missing.id = 9999;
  EXPECT_EQ(update_var(&bad_and_missing), VAR_ERR_BAD_NAME);
  EXPECT_EQ(update_var(nullptr), VAR_ERR_PARAM);
  var_info long_desc = Update("speed", std::string(32, 'd'), "");
  EXPECT_EQ(update_var(&long_desc), VAR_ERR_PARAM);

  ipvar_lock(get_ipvar(id_));
  var_info locked = Update("speed", "only the description", "7");
  EXPECT_EQ(update_var(&locked), VAR_ERR_LOCKED);

  EXPECT_STREQ(Stored().desc, "motor");
  EXPECT_FALSE(registry_->IsDirty());
  EXPECT_TRUE(log_.Texts().empty());
}

TEST_F(UpdateTest, PersistentInitialValueGivesWayToTheValueAtTheNextListing) {
  var_info record = Update("speed", "", "9", 1);
  ASSERT_EQ(update_var(&record), VAR_OK);
  EXPECT_STREQ(Stored().initval, "9");
  var_info listed[2];
  ASSERT_EQ(get_var_list(listed), 2);
  EXPECT_STREQ(listed[0].initval, "7");
}

TEST_F(UpdateTest, BytesBehindTheTerminatorsStay) {
  registry_->FindVar("speed")->info.desc[20] = 'z';
  var_info record = Update("speed", "short", "7");
  record.desc[25] = 'q';
  ASSERT_EQ(update_var(&record), VAR_OK);
  const var_info stored = Stored();
  EXPECT_STREQ(stored.desc, "short");
  EXPECT_EQ(stored.desc[20], 'z');
  EXPECT_EQ(stored.desc[25], '\0');
}

TEST_F(UpdateTest, AnUnchangedRecordStillMarksDirty) {
  var_info record = Stored();
  ASSERT_EQ(update_var(&record), VAR_OK);
  EXPECT_TRUE(registry_->IsDirty());
}

// A renamer moves one variable back and forth between two names while
// readers look both names up, in both orders. A rename counter, odd while a
// rename runs, tells a reader when its two lookups overlapped at most one
// rename, the one away from the name current when it began: then, looking up the old name and
// then the new one, a miss of the old name means the new one finds the cell;
// looking up the new name first, a find of the new name means the old one
// finds nothing. A move that is not one atomic step fails one of the two.
// The renamer goes on until readers have checked enough lookups made while
// a rename was under way (bounded by kMostRenames), so the test shows that
// the race it guards against really ran.
TEST_F(UpdateTest, RenameRacingWithLookupsFindsTheCellUnderExactlyOneName) {
  constexpr int kMostRenames = 1000000;
  constexpr int kWantedOverlaps = 200;
  constexpr int kReaders = 4;
  const std::string names[2] = {"speed", "velocity"};
  cpvar *const cell = registry_->FindVar("speed");
  std::atomic<int> renames{0};  // even: names[(renames / 2) % 2] is current
  std::atomic<bool> done{false};
  std::atomic<int> overlaps{0};  // checked lookups made while a rename ran
  std::atomic<int> bad{0};

  std::thread renamer([&] {
    for (int i = 1; i <= kMostRenames && overlaps.load() < kWantedOverlaps; ++i) {
      var_info record = Update(names[i % 2], "motor", "7");
      renames.fetch_add(1);
      if (update_var(&record) != VAR_OK) ++bad;
      renames.fetch_add(1);
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      for (int round = 0; !done.load(); ++round) {
        // Odd: the rename away from names[(before / 2) % 2] is under way.
        const int before = renames.load();
        const int last_allowed = before + (before % 2 == 0 ? 2 : 1);
        const std::string &old_name = names[(before / 2) % 2];
        const std::string &new_name = names[(before / 2 + 1) % 2];
        const bool old_first = (round + r) % 2 == 0;
        cpvar *first = registry_->FindVar((old_first ? old_name : new_name).c_str());
        cpvar *second = registry_->FindVar((old_first ? new_name : old_name).c_str());
        if (renames.load() > last_allowed) continue;
        if (before % 2 == 1) overlaps.fetch_add(1);
        if ((first != nullptr && first != cell) || (second != nullptr && second != cell)) ++bad;
        if (old_first && first == nullptr && second == nullptr) ++bad;
        if (!old_first && first != nullptr && second != nullptr) ++bad;
      }
    });
  renamer.join();
  for (std::thread &reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(overlaps.load(), kWantedOverlaps) << "the lookups never met a rename";
  const int current = (renames.load() / 2) % 2;
  EXPECT_EQ(registry_->FindVar(names[current].c_str()), cell);
  EXPECT_EQ(registry_->FindVar(names[1 - current].c_str()), nullptr);
}

// One variable renamed to ever-new names, as any peer with a write key
// can do: each rename used to walk every name the variable had before and
// keep one more, so renames grew slower and memory grew without bound.
// Now a rename keeps nothing (the heap of the renaming thread stays put),
// and lookups of the other variables on other threads, which walk the same
// buckets while entries move, find every one of them every time.
TEST_F(UpdateTest, RenamesToNewNamesKeepNothingAndHideNoOtherName) {
  constexpr int kOthers = 1000;
  constexpr int kRenames = 20000;
  constexpr int kLogRounds = 1000;  // the log double keeps every message
  constexpr size_t kHeapSlack = 64 * 1024;
  constexpr int kReaders = 3;
  // The memory measured is the registry's: without the journal, whose
  // buffer and background saves come and go on a thread of their own.
  var_deinit();
  PresetConfig config;
  config.Preset("var", "durability", "off");
  var_init();
  registry_ = CVarManage::Instance();
  for (int i = 0; i < kOthers; ++i) {
    var_info record = MakeRecord("other" + std::to_string(i), "", "1", 0);
    ASSERT_EQ(create_var(&record), VAR_OK);
  }
  std::atomic<bool> renaming{true};
  std::atomic<int> missed{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      for (int i = r; renaming; i = (i + 7) % kOthers) {
        if (registry_->FindVar(("other" + std::to_string(i)).c_str()) == nullptr) ++missed;
        var_info record;
        if (get_var_info(id_, &record) != VAR_OK) ++missed;
      }
    });
  auto rename_to = [&](int i) {
    var_info record = Update("name" + std::to_string(i), "motor", "7");
    ASSERT_EQ(update_var(&record), VAR_OK);
    if (i % kLogRounds == 0) log_.Clear();
  };
  for (int i = 0; i < kLogRounds; ++i) rename_to(i);
  log_.Clear();
  const size_t heap_before = mallinfo2().uordblks;
  for (int i = kLogRounds; i < kLogRounds + kRenames; ++i) rename_to(i);
  log_.Clear();
  const size_t heap_after = mallinfo2().uordblks;
  renaming = false;
  for (std::thread &reader : readers) reader.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_LT(heap_after, heap_before + kHeapSlack);
  const std::string last = "name" + std::to_string(kLogRounds + kRenames - 1);
  EXPECT_EQ(get_var_id(last.c_str()), id_);
  EXPECT_EQ(get_var_id("name0"), 0);
  EXPECT_EQ(get_var_id("speed"), 0);
}

// A creation and an accepted update are announced once each; refusals are
// not. A creation is announced before anyone can find the variable, so that
// no write of it is announced before it; an update while it can be found.
TEST_F(UpdateTest, CreationsAndAcceptedUpdatesAreAnnounced) {
  struct Recorder : ChangeListener {
    void VariableChanged(const VariableChange &change) override {
      seen.emplace_back(change.kind, change.id);
      const bool found = CVarManage::Instance()->FindVarById(change.id) == change.cell;
      findable = findable && found == (change.kind != ChangeKind::kCreated);
    }
    std::vector<std::pair<ChangeKind, int32_t>> seen;
    bool findable = true;
  } recorder;
  RegistryInsides::Listen(registry_, &recorder);
  var_info record = Update("speed", "motor speed", "9");
  EXPECT_EQ(update_var(&record), VAR_OK);
  var_info clash = Update("depth", "", "1");
  EXPECT_EQ(update_var(&clash), VAR_ERR_NAME_EXISTS);
  var_info created = MakeRecord("fresh", "", "5", 1);
  ASSERT_EQ(create_var(&created), VAR_OK);
  var_info duplicate = MakeRecord("fresh");
  EXPECT_EQ(create_var(&duplicate), VAR_ERR_NAME_EXISTS);
  RegistryInsides::Listen(registry_, nullptr);
  EXPECT_EQ(recorder.seen, (std::vector<std::pair<ChangeKind, int32_t>>{
                               {ChangeKind::kUpdated, id_}, {ChangeKind::kCreated, created.id}}));
  EXPECT_TRUE(recorder.findable);
}

}  // namespace
