// journal_test.cpp: what the journal brings back after a crash, what it
// drops and what it keeps aside.
//
// A crash is a copy of the data directory taken while the library runs,
// right after var_sync: the library then stops, the copy replaces the
// directory, and the next var_init meets the files as a killed process
// would have left them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "frame/trace.h"
#include "journal/journal_format.h"
#include "manage/var_manage.h"
#include "testing/var_test.h"

namespace {

namespace fs = std::filesystem;

// Runs the library against a real data directory and checks which values survive when that
// directory is put back to an earlier copy. The fixture's helpers form the cycle: change
// variables, sync, copy the files, optionally spoil the copy in memory, then let CrashTo swap it
// in and start again. Tests then compare the variables' values, the files kept aside and the
// logged messages. The digest test stands apart: it needs no directory and checks FileDigest
// against a plain second implementation.
constexpr char kJournalName[] = "var.dat.journal";

using Files = std::map<std::string, std::string>;

// The journal's messages at the error level.
std::vector<std::string> ErrorTexts(const RecordingLog &log) {
  const std::vector<std::string> texts = log.Texts();
  const std::vector<int> levels = log.Levels();
  std::vector<std::string> errors;
  for (size_t i = 0; i < texts.size(); ++i)
    if (levels[i] == kTraceError && texts[i].find("journal") != std::string::npos)
      errors.push_back(texts[i]);
  return errors;
}

// The file's digest as the journal names it: FNV-1a over the bytes' whole
// little-endian words, then over the bytes left one at a time; here byte by
// byte, for any parting of the bytes into calls to compare with.
Checkpoint DigestOfWhole(const std::string &bytes) {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t hash = 0xcbf29ce484222325ULL;
  const size_t words = bytes.size() / 8;
  // Builds each word by shifts, so the first byte is the lowest: bytes 01 02 and six zeros give
  // 0x0201. For 17 bytes this loop takes two words and the next loop the one byte left.
  for (size_t w = 0; w < words; ++w) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b)
      word |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[w * 8 + b])) << (8 * b);
    hash = (hash ^ word) * kPrime;
  }
  for (size_t b = words * 8; b < bytes.size(); ++b)
    hash = (hash ^ static_cast<unsigned char>(bytes[b])) * kPrime;
  return {bytes.size(), hash};
}

TEST(FileDigestTest, AnyPartingOfTheBytesGivesTheDigestOfTheWhole) {
  std::string bytes;
  // The factor 151 is odd, so the 100 bytes all differ modulo 256 (7, 158, 53 and so on), and a
  // byte lost, repeated or moved shows in the digest.
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<char>(i * 151 + 7));
  for (const size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 63, 100}) {
    const std::string whole = bytes.substr(0, size);
    for (size_t first = 0; first <= size; ++first) {
      for (const size_t second : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{13}}) {
        // Keeps the three pieces within size. With size 9, first 7 and second 3, middle becomes 2:
        // its first byte completes the word begun by the first piece, its second is carried over,
        // and the last piece is empty.
        const size_t middle = std::min(second, size - first);
        FileDigest digest;
        digest.Add(whole.data(), first);
        digest.Add(whole.data() + first, middle);
        digest.Add(whole.data() + first + middle, size - first - middle);
        EXPECT_EQ(digest.Finish(), DigestOfWhole(whole)) << size << " " << first << " " << middle;
      }
    }
  }
}

class JournalTest : public VarTest {
 protected:
  std::string Data() const { return dir() + "/data"; }
  std::string Journal() const { return Data() + "/" + kJournalName; }

  // The regular files of the data directory, as they are now.
  Files Copy() const {
    Files files;
    // Directories are passed over, so one that a test puts in the place of a lock file does not
    // come back after the crash.
    for (const auto &entry : fs::directory_iterator(Data()))
      if (entry.is_regular_file()) files[entry.path().filename()] = ReadFileBytes(entry.path());
    return files;
  }

  // Stops the library, puts the copy in the directory's place, starts again.
  void CrashTo(const Files &files) {
    // An orderly stop may write files of its own. The copy was taken before it and the directory
    // is emptied after it, so none of that reaches the next start.
    var_deinit();
    fs::remove_all(Data());
    fs::create_directories(Data());
    for (const auto &[name, bytes] : files) WriteFileBytes(Data() + "/" + name, bytes);
    var_init();
  }

  void Crash() {
    // The sync comes before the copy, so the changes made so far are in the files. A failed ASSERT
    // leaves only this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(var_sync(), VAR_OK);
    CrashTo(Copy());
  }

  int32_t Create(const char *name, const char *initval, int32_t persist) {
    var_info record = MakeRecord(name, "", initval, persist);
    EXPECT_EQ(create_var(&record), VAR_OK) << name;
    // The id is read back from the record that create_var was given; tests use it to address the
    // variable after a rename.
    return record.id;
  }

  std::string Value(const char *name) {
    char text[VAR_TEXT_SIZE] = {};
    return get_var(name, text) == VAR_OK ? text : "<missing>";
  }

  std::vector<std::string> KeptAside() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(Data())) {
      const std::string name = entry.path().filename();
      if (name.find(".damaged-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  // Makes the variable "a" = 1 part of a checkpoint and journals a = 2, 3.
  void JournalTwoWrites() {
    var_init();
    Create("a", "1", 1);
    // The save puts a = 1 into the variable file, so the value after a crash tells how much was
    // replayed: 1 means no write, 2 the first, 3 both.
    ASSERT_EQ(var_save(), VAR_OK);
    ASSERT_EQ(set_int_var("a", 2), VAR_OK);
    ASSERT_EQ(set_int_var("a", 3), VAR_OK);
    ASSERT_EQ(var_sync(), VAR_OK);
  }

  PresetConfig config_;
};

TEST_F(JournalTest, ChangesSinceTheLastSaveComeBackAfterACrash) {
  var_init();
  const int32_t a = Create("a", "1", 1);
  Create("b", "7", 0);
  ASSERT_EQ(var_save(), VAR_OK);
  const std::string checkpoint = ReadFileBytes(DefaultFile());
  ASSERT_EQ(set_int_var("a", 2), VAR_OK);
  ASSERT_EQ(set_var("b", "9"), VAR_OK);
  Create("c", "x", 1);
  ASSERT_EQ(set_var("c", "y z"), VAR_OK);
  var_info renamed = MakeRecord("a2", "renamed", "100", 1);
  // The same id under a new name makes this update a rename. Its initval of 100 is then
  // overwritten by the 2.5 set through the id, so the replay must keep the order of the two
  // records to end at 2.5.
  renamed.id = a;
  ASSERT_EQ(update_var(&renamed), VAR_OK);
  ASSERT_EQ(setd_double_var(a, 2.5), VAR_OK);
  ASSERT_EQ(ReadFileBytes(DefaultFile()), checkpoint) << "a change rewrote the variable file";

  ASSERT_NO_FATAL_FAILURE(Crash());
  EXPECT_EQ(Value("a"), "<missing>");
  EXPECT_EQ(Value("a2"), "2.50000000");
  EXPECT_EQ(Value("b"), "7") << "a variable that is not persistent starts with its initval";
  EXPECT_EQ(Value("c"), "y z");
  var_info info = {};
  ASSERT_EQ(get_var_info(a, &info), VAR_OK);
  EXPECT_STREQ(info.desc, "renamed");
  // For a persistent variable the initval read back is the last value written, not the 100 given
  // in the update.
  EXPECT_STREQ(info.initval, "2.50000000");
  EXPECT_TRUE(KeptAside().empty());
}

// A first start has no variable file; the next may find the empty one that
// a host writes in its place (var_options_set_write_missing_file).
TEST_F(JournalTest, JournalOfAMissingFileFollowsTheEmptyOne) {
  var_init();
  Create("a", "1", 1);
  ASSERT_EQ(set_int_var("a", 2), VAR_OK);
  ASSERT_EQ(var_sync(), VAR_OK);
  Files files = Copy();
  ASSERT_EQ(files.count("var.dat"), 0u);
  // This file has bytes, so its size alone differs from that of the missing file the journal began
  // after; the journal must be accepted all the same.
  files["var.dat"] = VarFileBuilder().Int(2011).Int(0).bytes();
  CrashTo(files);
  EXPECT_EQ(Value("a"), "2");
  EXPECT_TRUE(KeptAside().empty());
}

TEST_F(JournalTest, PersistFlagChangesAreReplayedWithTheValueTheyFound) {
  // Both cases start at 5 and are set to 42 before the flag changes. Made persistent, the variable
  // must keep the 42 it held at that moment, with no later write to carry it; made non-persistent,
  // it goes back to its initval of 5.
  struct Case {
    const char *what;
    int32_t persist_before, persist_after;
    const char *expected;
  } const cases[] = {
      {"made persistent", 0, 1, "42"},
      {"made non-persistent", 1, 0, "5"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    var_init();
    const int32_t id = Create("v", "5", c.persist_before);
    ASSERT_EQ(set_int_var("v", 42), VAR_OK);
    var_info changed = MakeRecord("v", "", "5", c.persist_after);
    changed.id = id;
    ASSERT_EQ(update_var(&changed), VAR_OK);
    ASSERT_NO_FATAL_FAILURE(Crash());
    EXPECT_EQ(Value("v"), c.expected);
    var_deinit();
    // Each case needs an empty directory, or the next Create would meet the variable left by the
    // last one.
    fs::remove_all(Data());
  }
}

// A crash in the middle of an append leaves a record cut anywhere.
TEST_F(JournalTest, TornLastRecordIsDroppedAndTheRestApplied) {
  // The last record, a = 3, takes 26 bytes: a frame of 8, a lead of 12, and 3 each for the name
  // and the value with their lengths. The cuts leave 25, 22, 17 and 6 bytes of it, the last being
  // less than a whole frame.
  for (size_t cut : {size_t{1}, size_t{4}, size_t{9}, size_t{20}}) {
    SCOPED_TRACE(cut);
    ASSERT_NO_FATAL_FAILURE(JournalTwoWrites());
    Files files = Copy();
    std::string &journal = files[kJournalName];
    journal.resize(journal.size() - cut);
    RecordingLog log;
    CrashTo(files);
    EXPECT_EQ(Value("a"), "2");
    EXPECT_TRUE(KeptAside().empty()) << "a torn tail is no damage";
    for (const std::string &text : ErrorTexts(log)) ADD_FAILURE() << text;
    // A walk stops at the first bad record, so this write is found only if it replaces the torn
    // bytes instead of following them.
    ASSERT_EQ(set_int_var("a", 4), VAR_OK);
    ASSERT_NO_FATAL_FAILURE(Crash());
    EXPECT_EQ(Value("a"), "4") << "records after a dropped tail must be found";
    var_deinit();
    fs::remove_all(Data());
  }
}

TEST_F(JournalTest, DamagedOrForeignJournalIsKeptAsideAndReported) {
  struct Case {
    const char *what;
    void (*spoil)(Files *files);
    const char *expected;
  } const cases[] = {
      {"a bad record before the end",
       [](Files *files) {
         std::string &journal = (*files)[kJournalName];
         // Flips a bit in a pad byte of the first record's body, at offset 50. DecodeBody ignores
         // the pads, so the checksum alone catches it. The second write still follows, which makes
         // this damage and not a torn end, and with no good record before it a stays 1.
         journal[kJournalHeaderSize + kFrameSize + 2] ^= 0x40;
       },
       "1"},
      {"a header that is not a journal's", [](Files *files) { (*files)[kJournalName][0] ^= 0x01; },
       "1"},
      {"a variable file saved without the journal",
       [](Files *files) {
         // The new file matches neither the journal's header nor a checkpoint record in it, so the
         // writes of 2 and 3 must not be applied over its 9.
         var_info record = MakeRecord("a", "", "9", 1);
         record.id = 101;
         (*files)["var.dat"] = VarFileBuilder().Int(2011).Int(1).Record(record).bytes();
       },
       "9"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(JournalTwoWrites());
    Files files = Copy();
    c.spoil(&files);
    RecordingLog log;
    CrashTo(files);
    EXPECT_EQ(Value("a"), c.expected);
    const std::vector<std::string> kept = KeptAside();
    ASSERT_EQ(kept.size(), 1u);
    // The kept copy must be the spoiled journal byte for byte, not one cut back to its good
    // records.
    EXPECT_EQ(ReadFileBytes(Data() + "/" + kept[0]), files[kJournalName]);
    bool reported = false;
    for (const std::string &text : log.Texts())
      reported |=
          text.find("var journal ") != std::string::npos && text.find(kept[0]) != std::string::npos;
    EXPECT_TRUE(reported) << ::testing::PrintToString(ErrorTexts(log));
    ASSERT_EQ(set_int_var("a", 6), VAR_OK);
    ASSERT_NO_FATAL_FAILURE(Crash());
    EXPECT_EQ(Value("a"), "6") << "a fresh journal follows";
    var_deinit();
    fs::remove_all(Data());
  }
}

// The save renamed its new file into place but could not restart the
// journal: the checkpoint record in the old journal ties the two.
TEST_F(JournalTest, CheckpointWithoutARestartedJournalStillReplays) {
  ASSERT_NO_FATAL_FAILURE(JournalTwoWrites());
  // The journal's restart cannot take its lock.
  fs::remove(Journal() + ".lock");
  // A directory now holds the lock's name, so the save below can write the variable file but not
  // restart the journal.
  fs::create_directory(Journal() + ".lock");
  ASSERT_EQ(set_int_var("a", 5), VAR_OK);
  ASSERT_EQ(var_save(), VAR_OK);
  ASSERT_EQ(set_int_var("a", 6), VAR_OK);
  ASSERT_NO_FATAL_FAILURE(Crash());
  // The header still names the first save. Without the checkpoint record the journal would be set
  // aside and a would be the saved 5; the 6 shows that the write after the save was replayed.
  EXPECT_EQ(Value("a"), "6");
  EXPECT_TRUE(KeptAside().empty());
}

TEST_F(JournalTest, VarLoadTakesTheJournalToTheNewFile) {
  var_init();
  Create("a", "1", 1);
  // The new file lies in the data directory so that Copy and CrashTo carry it and its journal
  // along.
  const std::string other = dir() + "/data/other.dat";
  ASSERT_EQ(var_load(other.c_str()), VAR_OK);
  ASSERT_EQ(set_int_var("a", 2), VAR_OK);
  ASSERT_EQ(var_sync(), VAR_OK);
  EXPECT_TRUE(FileExists(other));
  EXPECT_TRUE(FileExists(other + ".journal"));
  ASSERT_EQ(set_int_var("a", 3), VAR_OK);
  ASSERT_NO_FATAL_FAILURE(Crash());  // the configuration now names the new file
  EXPECT_EQ(Value("a"), "3");
}

TEST_F(JournalTest, DurabilityOffWritesNoJournalAndFoldsInAnOldOne) {
  ASSERT_NO_FATAL_FAILURE(JournalTwoWrites());
  const Files left = Copy();
  var_deinit();
  // The setting must change while the library is stopped, as the start inside CrashTo is what has
  // to pick it up.
  config_.Preset("var", "durability", "off");
  CrashTo(left);
  EXPECT_EQ(Value("a"), "3");
  EXPECT_FALSE(FileExists(Journal())) << "the old journal is in the variable file now";
  ASSERT_EQ(set_int_var("a", 4), VAR_OK);
  ASSERT_EQ(var_sync(), VAR_OK);
  EXPECT_FALSE(FileExists(Journal()));
  // Crash is not used here because var_sync, the call under test, has just run.
  CrashTo(Copy());
  EXPECT_EQ(Value("a"), "4") << "var_sync saves the file without a journal";
}

TEST_F(JournalTest, StartOptionTakesThePlaceOfTheConfiguration) {
  // The configuration asks for a journal, so its absence below can only come from the option.
  config_.Preset("var", "durability", "always");
  var_options *options = var_options_new();
  ASSERT_NE(options, nullptr);
  // The last of these shows that letter case counts.
  for (const char *wrong : {"", "sometimes", "Always"})
    EXPECT_EQ(var_options_set_durability(options, wrong), VAR_ERR_PARAM) << wrong;
  EXPECT_EQ(var_options_set_durability(nullptr, "off"), VAR_ERR_PARAM);
  ASSERT_EQ(var_options_set_durability(options, "off"), VAR_OK);
  ASSERT_EQ(var_start(options, nullptr, 0), VAR_OK);
  var_options_free(options);
  Create("a", "1", 1);
  ASSERT_EQ(var_sync(), VAR_OK);
  EXPECT_FALSE(FileExists(Journal()));
  EXPECT_TRUE(FileExists(DefaultFile()));
}

TEST_F(JournalTest, WrongSettingsAreReportedAndGiveTheDefault) {
  config_.Preset("var", "durability", "sometimes");
  config_.Preset("var", "journal_percent", "0");
  // The log must exist before var_init, which is when the settings are reported.
  RecordingLog log;
  var_init();
  EXPECT_TRUE(log.Has(kTraceError,
                      "File:manage Journal::Open(Line:0) var setting durability=sometimes is not "
                      "valid; using second."));
  EXPECT_TRUE(log.Has(kTraceError,
                      "File:manage Journal::Open(Line:0) var setting journal_percent=0 is not "
                      "valid; using 100."));
  // The fallback for durability still writes a journal, unlike "off".
  EXPECT_TRUE(FileExists(Journal()));
}

}  // namespace
