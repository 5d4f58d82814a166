// var_manage_test.cpp: the registry: ids, the record checks, describing,
// listing and the refresh of persistent variables, lookups and clearing.
#include "manage/var_manage.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/registry_insides.h"
#include "testing/var_test.h"

namespace {

// Tests the registry mostly through the library's public calls, going to the registry object
// itself for lookups, clearing and the dirty mark. Each test starts with a library restarted on a
// file of no records, so the first id given out is 101. A test that needs variables already
// present, with chosen ids, restarts once more through StartWithFile. Create and List wrap the
// calls that most tests repeat and check their results on the way.
class RegistryTest : public VarTest {
 protected:
  void SetUp() override {
    VarTest::SetUp();
    StartWithFile(VarFileBuilder().Int(2011).Int(0));
  }

  // Restarts the library on a variable file of these bytes.
  void StartWithFile(const VarFileBuilder &file) {
    // Shut-down saves a dirty registry, so the file is written only after it, or that save could
    // replace these bytes. The registry does not survive a shut-down either, hence the pointer
    // fetched anew after start-up.
    var_deinit();
    WriteFileBytes(DefaultFile(), file.bytes());
    var_init();
    registry_ = CVarManage::Instance();
  }

  // Returns the id that create_var wrote into the record. A failure is reported but does not end
  // the test, since ASSERT cannot be used in a function that returns a value.
  int32_t Create(const std::string &name, const std::string &initval = "", int32_t persist = 0) {
    var_info record = MakeRecord(name, "", initval, persist);
    EXPECT_EQ(create_var(&record), VAR_OK) << name;
    return record.id;
  }

  std::vector<var_info> List() {
    // The null call gives only the count, which sizes the array for the second call. No other
    // thread may create variables in between, as the second call needs room for all of them.
    std::vector<var_info> records(get_var_list(nullptr));
    EXPECT_EQ(get_var_list(records.data()), static_cast<int32_t>(records.size()));
    return records;
  }

  CVarManage *registry_ = nullptr;
};

TEST_F(RegistryTest, FirstIdIs101AndReachesTheCallersRecord) {
  var_info record = MakeRecord("speed", "", "12.5");
  // An id set by the caller is no request: 77 is overwritten with the assigned one.
  record.id = 77;
  ASSERT_EQ(create_var(&record), VAR_OK);
  EXPECT_EQ(record.id, 101);
  EXPECT_EQ(get_var_id("speed"), 101);
  EXPECT_EQ(Create("other"), 102);
}

struct IdCase {
  std::vector<int32_t> ids_in_file;
  int32_t next;
};

// The next id is the largest in the file plus one, raised to 101 if lower: 150 gives 151 wherever
// it stands in the file, while 90 would give 91 and so becomes 101.
TEST_F(RegistryTest, NextIdFollowsTheLargestIdNeverBelow101) {
  const IdCase cases[] = {
      {{5, 7}, 101}, {{120, 150}, 151}, {{-3, 90}, 101}, {{150, 120}, 151}, {{INT_MIN, 100}, 101},
  };
  for (const IdCase &c : cases) {
    VarFileBuilder file;
    file.Int(2011).Int(static_cast<int32_t>(c.ids_in_file.size()));
    // The mask keeps a minus sign out of the name, which the name syntax would refuse: -3 becomes
    // v65533 and INT_MIN becomes v0.
    for (int32_t id : c.ids_in_file) file.Record(id, "v" + std::to_string(id & 0xffff), "0");
    StartWithFile(file);
    EXPECT_EQ(Create("fresh"), c.next);
  }
}

// One more than INT_MAX does not fit an id, so creation must fail and leave no trace: no entry, no
// id in the record, no dirty mark.
TEST_F(RegistryTest, CreationAfterTheLargestPossibleIdIsRefused) {
  StartWithFile(VarFileBuilder().Int(2011).Int(1).Record(INT_MAX, "last", "1"));
  RegistryInsides::SetDirty(registry_, false);
  var_info record = MakeRecord("next");
  EXPECT_EQ(create_var(&record), VAR_ERR_PARAM);
  EXPECT_EQ(record.id, 0);
  EXPECT_EQ(get_var_list(nullptr), 1);
  EXPECT_EQ(get_var_id("next"), 0);
  EXPECT_FALSE(registry_->IsDirty());
}

struct NameCase {
  std::string name;
  int32_t result;
};

TEST_F(RegistryTest, NamesFollowTheSyntaxAndLength) {
  const NameCase cases[] = {
      {"a", VAR_OK},
      {"_", VAR_OK},
      {"Motor_2_speed", VAR_OK},
      {"_9", VAR_OK},
      {std::string(31, 'n'), VAR_OK},
      {"", VAR_ERR_BAD_NAME},
      {"9lives", VAR_ERR_BAD_NAME},
      {"has space", VAR_ERR_BAD_NAME},
      {"has-hyphen", VAR_ERR_BAD_NAME},
      {"caf\xe9", VAR_ERR_BAD_NAME},
      {std::string(32, 'n'), VAR_ERR_PARAM},           // no terminator in the field
      {std::string(31, 'n') + "-", VAR_ERR_BAD_NAME},  // bad syntax wins over length
  };
  // All cases run against one registry and accepted names stay in it, so each name in the table
  // must differ from the others.
  for (const NameCase &c : cases) {
    var_info record = MakeRecord(c.name);
    EXPECT_EQ(create_var(&record), c.result) << c.name;
  }
}

// Each text must leave room for its terminator: 31 characters fit the 32-byte description and 255
// the 256-byte initial value, and one more is refused.
TEST_F(RegistryTest, OverlongTextsAndNullRecordsAreRefused) {
  EXPECT_EQ(create_var(nullptr), VAR_ERR_PARAM);
  var_info desc_ok = MakeRecord("d31", std::string(31, 'd'));
  EXPECT_EQ(create_var(&desc_ok), VAR_OK);
  var_info desc_long = MakeRecord("d32", std::string(32, 'd'));
  EXPECT_EQ(create_var(&desc_long), VAR_ERR_PARAM);
  var_info init_ok = MakeRecord("i255", "", std::string(255, 'i'));
  EXPECT_EQ(create_var(&init_ok), VAR_OK);
  var_info init_long = MakeRecord("i256", "", std::string(256, 'i'));
  EXPECT_EQ(create_var(&init_long), VAR_ERR_PARAM);
}

TEST_F(RegistryTest, DuplicateNameChangesNothingAndLogsNothing) {
  Create("speed");
  // The first creation set the mark, so it is cleared here for the later check to show what the
  // refused one does.
  RegistryInsides::SetDirty(registry_, false);
  RecordingLog log;
  log.Clear();
  var_info again = MakeRecord("speed");
  again.id = 5;
  EXPECT_EQ(create_var(&again), VAR_ERR_NAME_EXISTS);
  EXPECT_EQ(again.id, 5);
  EXPECT_FALSE(registry_->IsDirty());
  EXPECT_TRUE(log.Texts().empty());
  // Getting 102 also shows that the refused duplicate used up no id.
  EXPECT_EQ(Create("Speed"), 102);  // letter case makes another name
}

TEST_F(RegistryTest, CreationMarksDirtyAndLogsTheRecord) {
  RegistryInsides::SetDirty(registry_, false);
  RecordingLog log;
  log.Clear();
  var_info record = MakeRecord("speed", "motor speed", "12.5", 0);
  ASSERT_EQ(create_var(&record), VAR_OK);
  EXPECT_TRUE(registry_->IsDirty());
  EXPECT_TRUE(log.Has(5, "create var name:speed desc:motor speed val:12.5."));
}

TEST_F(RegistryTest, RecordsAreCopiedWholeWithTheAssignedId) {
  // The persistence flag of 3 must come back as 3, not reduced to 0 or 1.
  var_info record = MakeRecord("speed", "d", "7", 3);
  record.desc[10] = 'x';  // a byte behind the terminator travels with the record
  ASSERT_EQ(create_var(&record), VAR_OK);
  var_info stored = {};
  ASSERT_EQ(get_var_info(record.id, &stored), VAR_OK);
  EXPECT_EQ(memcmp(&stored, &record, sizeof record), 0);
  // With a null record the call only answers whether the id exists.
  EXPECT_EQ(get_var_info(record.id, nullptr), VAR_OK);
  EXPECT_EQ(get_var_info(999, nullptr), VAR_ERR_NOT_FOUND);
}

TEST_F(RegistryTest, ListIsInAscendingIdOrder) {
  // The records lie in the file as 300, 101, 200, so a listing in file order would fail.
  StartWithFile(VarFileBuilder()
                    .Int(2011)
                    .Int(3)
                    .Record(300, "c", "3")
                    .Record(101, "a", "1")
                    .Record(200, "b", "2"));
  EXPECT_EQ(get_var_list(nullptr), 3);
  const std::vector<var_info> records = List();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].id, 101);
  EXPECT_EQ(records[1].id, 200);
  EXPECT_EQ(records[2].id, 300);
}

// The creations and writes leave the registry dirty, so the listing first rewrites the initial
// value of persistent variables from the current one. The variable that is not persistent keeps
// "5" although its value is 42.
TEST_F(RegistryTest, DirtyListingRefreshesPersistentInitialValues) {
  const int32_t kept = Create("kept", "5", 1);
  const int32_t plain = Create("plain", "5", 0);
  set_int_var("kept", 42);
  set_int_var("plain", 42);
  const std::vector<var_info> records = List();
  EXPECT_STREQ(records[0].initval, "42");
  EXPECT_STREQ(records[1].initval, "5");
  var_info info = {};
  get_var_info(kept, &info);
  EXPECT_STREQ(info.initval, "42");  // the registry's own record was rewritten
  get_var_info(plain, &info);
  EXPECT_STREQ(info.initval, "5");
}

TEST_F(RegistryTest, CleanListingDoesNotRefresh) {
  Create("flag", "1", 1);
  // The save clears the mark that the creation set. The wait then takes the value from 1 to 0, so
  // a listing that refreshed regardless would show "0".
  ASSERT_EQ(var_save(), VAR_OK);
  ASSERT_EQ(wait_int_var("flag", 1), VAR_OK);  // changes the value, not the mark
  EXPECT_FALSE(registry_->IsDirty());
  EXPECT_STREQ(List()[0].initval, "1");
  EXPECT_EQ(get_int_var("flag"), 0);
}

TEST_F(RegistryTest, LookupsAreExactAndNullFindsNothing) {
  const int32_t id = Create("speed");
  EXPECT_NE(registry_->FindVar("speed"), nullptr);
  EXPECT_EQ(registry_->FindVar("spee"), nullptr);
  EXPECT_EQ(registry_->FindVar("SPEED"), nullptr);
  EXPECT_EQ(registry_->FindVar(nullptr), nullptr);
  EXPECT_EQ(registry_->FindVarById(id), registry_->FindVar("speed"));
  EXPECT_EQ(registry_->FindVarById(id + 1), nullptr);
}

TEST_F(RegistryTest, ClearingSavesOnlyADirtyRegistryAndEmptiesIt) {
  Create("speed", "1", 0);
  registry_->ClearVars();
  // Two leading integers of 4 bytes and one record of 328: the variable was written before it was
  // deleted, as an empty registry would leave 8 bytes.
  EXPECT_EQ(ReadFileBytes(DefaultFile()).size(), 8u + 328u);
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_EQ(registry_->FindVar("speed"), nullptr);
  EXPECT_FALSE(registry_->IsDirty());

  // With the file gone, any save would show by creating it again.
  std::remove(DefaultFile().c_str());
  registry_->ClearVars();  // clean: no save
  EXPECT_FALSE(FileExists(DefaultFile()));
}

// Creators on many threads, and readers probing ids meanwhile: every
// variable gets its own id, the ids follow on from 101 without a gap, and
// both indices answer the same cell for each variable, also for readers
// that look while the indices grow.
TEST_F(RegistryTest, ConcurrentCreationsGetUniqueIdsAndBothIndicesAgree) {
  constexpr int kCreators = 8;
  constexpr int kEach = 1500;
  constexpr int kTotal = kCreators * kEach;
  constexpr int32_t kFirstId = 101;
  std::vector<std::vector<int32_t>> ids(kCreators);
  std::atomic<int> creating{kCreators};
  // The threads only count failures here, and the main thread checks the sum after joining them.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kCreators; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(k);
        var_info record = MakeRecord(name, "", std::to_string(k));
        if (create_var(&record) != VAR_OK) ++bad;
        // Needs no lock: the outer vector has its full size from the start and each creator
        // appends only to its own inner one.
        ids[t].push_back(record.id);
        // Once created, found at once by both, as the same cell.
        cpvar *by_name = registry_->FindVar(name.c_str());
        if (by_name == nullptr || by_name != registry_->FindVarById(record.id)) ++bad;
        if (get_int_var(name.c_str()) != k) ++bad;
      }
      // Reached even after failures, which are counted rather than thrown, so the reader's loop
      // ends.
      --creating;
    });
  // Sweeps the whole id range in steps of 97, about 124 probes a pass, until the last creator is
  // done. Finding nothing is no error, as the id may not be given out yet; a cell with another id
  // is.
  threads.emplace_back([&] {
    while (creating > 0)
      for (int32_t id = kFirstId; id < kFirstId + kTotal; id += 97) {
        cpvar *cell = registry_->FindVarById(id);
        if (cell != nullptr && cell->info.id != id) ++bad;
      }
  });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);

  std::vector<int32_t> all;
  for (const std::vector<int32_t> &some : ids) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kTotal));
  // Once sorted, position i must hold 101 + i, up to 12100 at the last, which rules out duplicates
  // and gaps in one pass.
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(all[i], kFirstId + i);
  const std::vector<var_info> records = List();
  ASSERT_EQ(records.size(), static_cast<size_t>(kTotal));
  for (const var_info &record : records) {
    ASSERT_EQ(registry_->FindVar(record.name), registry_->FindVarById(record.id)) << record.name;
    ASSERT_EQ(get_var_id(record.name), record.id);
  }
}

}  // namespace
