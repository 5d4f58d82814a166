// var_file_test.cpp: the variable file: the bytes a save writes, how the
// reader treats whole and damaged files, the copy a save keeps of a damaged
// one, stale temporaries, number texts whatever the locale, saves beside
// lookups, and where the file lies (the configured path, the default one,
// var_load and their limits).
#include <algorithm>
#include <cfloat>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame/companions.h"
#include "manage/var_manage.h"
#include "testing/held_save_lock.h"
#include "testing/registry_insides.h"
#include "testing/var_test.h"

namespace {

// The expected files are built from this constant and not from the reader's own, so a change of
// the version in var_file.cpp makes these tests fail until both agree.
constexpr int32_t kFileVersion = 2011;
// 255 for a text field of 256: FitsPath wants the terminator inside the field, so a path of 255
// characters passes and one of 256 is refused.
constexpr size_t kPathRoom = VAR_TEXT_SIZE - 1;  // characters a path may have

using Message = std::pair<int, std::string>;
using Admitted = std::pair<int32_t, std::string>;  // id and name

const Message kReadStart{5, "read var file."};

// The line number is part of the expected text, fixed per message and unrelated to where the
// message stands in var_file.cpp. An edit there must not change it.
Message ReadError(int line, const std::string &text) {
  return {1, "File:manage CVarManage::ReadCfg(Line:" + std::to_string(line) + ") " + text};
}

// A name or description of 32 characters, or an initval of 256, fills its field and leaves no room
// for a terminator. The tests of damaged texts rely on that.
var_info Record(int32_t id, const std::string &name, const std::string &initval,
                int32_t persist = 0, const std::string &desc = "") {
  var_info record = MakeRecord(name, desc, initval, persist);
  record.id = id;
  return record;
}

// The sizes are compared first because the subtraction is unsigned: with a tail longer than the
// text it would wrap, and compare would throw for a position behind the end.
bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Fixture for tests that plant a file, start the registry on it and compare bytes, records and log
// lines. Most go through the var_ functions; the reader's own results are checked on a registry
// made by hand, since var_init does not pass them on.
class VarFileTest : public VarTest {
 protected:
  // The file has to lie there before var_init, as the registry reads it once at start-up and takes
  // no notice of it afterwards.
  void Start(const VarFileBuilder &file) {
    WriteFileBytes(DefaultFile(), file.bytes());
    var_init();
  }

  // Leaving the registry saves it when it is dirty, so a test can create variables and call this
  // without var_save; what var_init then reads is what var_deinit wrote.
  void Restart() {
    var_deinit();
    var_init();
  }

  CVarManage *Registry() { return CVarManage::Instance(); }

  // The separators are mixed on purpose: ResolvePath appends its tail with backslashes to whatever
  // the working directory is, and the path field holds exactly that text.
  std::string DefaultPathText() const {
    return std::filesystem::current_path().string() + "\\data\\var.dat";
  }
  // The same path as messages name it: one kind of separator throughout.
  std::string LoggedDefaultPath() const {
    return std::filesystem::current_path().string() + "/data/var.dat";
  }

  // Texts and levels come as two lists and are paired by position, so this is meant for moments
  // when no other thread is logging.
  std::vector<Message> Messages() const {
    const std::vector<std::string> texts = log_.Texts();
    const std::vector<int> levels = log_.Levels();
    std::vector<Message> messages;
    for (size_t i = 0; i < texts.size(); ++i) messages.emplace_back(levels[i], texts[i]);
    return messages;
  }

  // The messages of level 1 and 2 only.
  std::vector<Message> Problems() const {
    std::vector<Message> problems;
    for (const Message &message : Messages())
      if (message.first <= 2) problems.push_back(message);
    return problems;
  }

  // The first call, with null, yields the number of records, the second fills them in. No variable
  // may be created between the two, or the buffer would be too small.
  std::vector<var_info> List() {
    std::vector<var_info> records(get_var_list(nullptr));
    get_var_list(records.data());
    return records;
  }

  // The records of the default file, which must be whole.
  std::vector<var_info> SavedRecords() const {
    // Reads the file without the registry's reader, so that a save is checked independently of it.
    // The count in the header is not compared with the number of records; only the size must fit.
    const std::string bytes = ReadFileBytes(DefaultFile());
    constexpr size_t kHeaderSize = 8;
    std::vector<var_info> records;
    // The size is tested before the subtraction, which would wrap for a file shorter than its
    // header. Eight bytes pass and give no records; 8 + 328 = 336 bytes give one.
    if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % sizeof(var_info) != 0) {
      // The failure is recorded but does not end the test, so callers assert the number of records
      // before they index the empty list.
      ADD_FAILURE() << "the file has " << bytes.size() << " bytes";
      return records;
    }
    records.resize((bytes.size() - kHeaderSize) / sizeof(var_info));
    memcpy(records.data(), bytes.data() + kHeaderSize, bytes.size() - kHeaderSize);
    return records;
  }

  // A text of the given length that names a file in the test directory.
  std::string PathOfLength(size_t length) const {
    // The length must exceed that of the directory by at least one, or the unsigned subtraction
    // wraps. With a directory of 20 characters, 255 asks for 234 times 'p': 20 + 1 + 234.
    return dir() + "/" + std::string(length - dir().size() - 1, 'p');
  }

  // The files beside the default one whose names begin with its name and
  // this infix.
  std::vector<std::string> Beside(const std::string &infix) const {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::directory_iterator(dir() + "/data")) {
      const std::string name = entry.path().filename();
      // A search backwards from position 0 can match at the start alone, so this is a test for a
      // prefix.
      if (name.rfind("var.dat" + infix, 0) == 0) found.push_back(entry.path());
    }
    // A directory is listed in no particular order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    return found;
  }

  RecordingLog log_;
};

TEST_F(VarFileTest, EmptyRegistrySavesEightBytesAndReadsBackEmptyAndClean) {
  var_init();
  // An empty start leaves the mark clear, and a save without the mark writes nothing, so it is set
  // by hand here.
  RegistryInsides::SetDirty(Registry(), true);
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(ReadFileBytes(DefaultFile()), VarFileBuilder().Int(kFileVersion).Int(0).bytes());

  var_deinit();
  log_.Clear();
  var_init();
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_FALSE(Registry()->IsDirty());
  // The single line shows that a count of 0 is taken as a whole file: no record line and no
  // complaint follow.
  EXPECT_EQ(Messages(), std::vector<Message>{kReadStart});
}

// The file holds the ids 300, 101 and 200, and the save must sort them. The persistent record
// among them sets the dirty mark, without which the save would write nothing.
TEST_F(VarFileTest, SaveWritesWholeRecordsInAscendingIdOrder) {
  var_info third = Record(300, "c", "abc", 0, "third");
  third.name[10] = 'x';  // bytes behind the terminators travel with the record
  third.desc[20] = 'y';
  third.initval[100] = 'z';
  var_info first = Record(101, "a", "5", 1);
  first.initval[200] = 'q';
  const var_info second = Record(200, "b", "7", 0);
  Start(VarFileBuilder().Int(kFileVersion).Int(3).Record(third).Record(first).Record(second));
  ASSERT_EQ(set_int_var("a", 42), VAR_OK);
  // "b" is not persistent: its value becomes 9, yet the saved initval must still be "7".
  ASSERT_EQ(set_int_var("b", 9), VAR_OK);
  var_info created = Record(0, "d", "x", 0);
  ASSERT_EQ(create_var(&created), VAR_OK);
  // The new id is one above the largest in the file, 300, not the first gap, and create_var hands
  // it back in the caller's record.
  ASSERT_EQ(created.id, 301);

  ASSERT_EQ(var_save(), VAR_OK);
  // Only the persistent variable's initval follows its value; the refresh
  // writes the text and its terminator, nothing behind them.
  var_info refreshed = first;
  // Three bytes are the two digits and the terminator. The 'q' at byte 200 of the field is left
  // alone and must turn up in the file.
  memcpy(refreshed.initval, "42", 3);
  const VarFileBuilder expected = VarFileBuilder()
                                      .Int(kFileVersion)
                                      .Int(4)
                                      .Record(refreshed)
                                      .Record(second)
                                      .Record(third)
                                      .Record(created);
  EXPECT_EQ(ReadFileBytes(DefaultFile()), expected.bytes());
}

TEST_F(VarFileTest, BytesBehindTerminatorsSurviveASaveAndARead) {
  var_init();
  var_info record = MakeRecord("keep", "d", "7", 0);
  // "keep" takes bytes 0 to 3 and its terminator byte 4, so the filling starts at 5; the
  // one-letter texts below are filled from 2. No terminator is overwritten, so the reader finds
  // nothing damaged.
  memset(record.name + 5, 'N', sizeof record.name - 5);
  memset(record.desc + 2, 'D', sizeof record.desc - 2);
  memset(record.initval + 2, 'I', sizeof record.initval - 2);
  ASSERT_EQ(create_var(&record), VAR_OK);
  // The creation set the dirty mark, so the record reaches the file through the save in
  // var_deinit.
  Restart();

  var_info read = {};
  ASSERT_EQ(get_var_info(record.id, &read), VAR_OK);
  // Compared byte by byte, as a comparison of strings would stop at the terminators and miss the
  // very bytes this test is about.
  const auto *want = reinterpret_cast<const unsigned char *>(&record);
  const auto *got = reinterpret_cast<const unsigned char *>(&read);
  for (size_t offset = 0; offset < sizeof record; ++offset)
    EXPECT_EQ(got[offset], want[offset]) << "byte " << offset << " of the record changed";
  EXPECT_EQ(get_int_var("keep"), 7);
}

struct ReadCase {
  const char *what;
  std::string bytes;
  int32_t result;
  // In ascending id order, as GetVarList lists them, while the messages below keep the order of
  // the file.
  std::vector<Admitted> admitted;
  std::vector<Message> messages;  // after "read var file."
  // A read sets the mark when it enters a persistent record. Damage alone leaves it clear, so a
  // damaged file is not rewritten until something changes.
  bool dirty = false;
};

TEST_F(VarFileTest, ReaderAdmitsWhatTheFileHoldsUpToItsDamage) {
  const std::string version = VarFileBuilder().Int(kFileVersion).bytes();
  const auto header = [](int32_t count) { return VarFileBuilder().Int(kFileVersion).Int(count); };
  const Message no_version = ReadError(358, "can't read version. pls check.");
  const Message no_record = ReadError(384, "can't read var info. pls check.");
  const Message read_a{5, "read var:101 name:a initval:1"};
  const Message read_b{5, "read var:102 name:b initval:2"};

  std::string cut =
      header(2).Record(101, "a", "1").Record(Record(7, "cut", std::string(60, 'q'), 1)).bytes();
  // Removes 228 of the last record's 328 bytes. The 100 left hold the name and the description, 64
  // bytes, and 36 of the 60 'q'. The id and the persist flag lie behind the cut and read as zero,
  // so the variable gets id 0 and does not make the registry dirty.
  cut.resize(cut.size() - (sizeof(var_info) - 100));
  // The cut record follows a rejected one, whose place it may take: its
  // missing bytes must still read as zero.
  std::string cut_after_twin = header(3)
                                   .Record(101, "a", "1")
                                   .Record(101, "b", "2")
                                   .Record(Record(7, "cut", std::string(60, 'q'), 1))
                                   .bytes();
  cut_after_twin.resize(cut_after_twin.size() - (sizeof(var_info) - 100));

  // A count cut short is used with its missing bytes zero. The single byte 1 makes a count of 1,
  // so the reader looks for a record and fails; two zero bytes make 0, and it returns VAR_OK. A
  // record whose id or name is taken is passed over without a message, and the first one stays.
  const ReadCase cases[] = {
      {"empty file", "", VAR_ERR_FILE, {}, {no_version}},
      {"three bytes", version.substr(0, 3), VAR_ERR_FILE, {}, {no_version}},
      {"other version",
       VarFileBuilder().Int(2012).Int(0).bytes(),
       VAR_ERR_FILE,
       {},
       {ReadError(365, "var config version error. Correct version number:2011")}},
      {"version alone",
       version,
       VAR_ERR_FILE,
       {},
       {ReadError(373, "can't read var count. pls check.")}},
      {"count cut to one byte", version + std::string(1, '\x01'), VAR_ERR_FILE, {}, {no_record}},
      {"count cut to two zero bytes", version + std::string(2, '\0'), VAR_OK, {}, {}},
      {"count 0 before records", header(0).Record(101, "a", "1").bytes(), VAR_OK, {}, {}},
      {"negative count before records", header(-1).Record(101, "a", "1").bytes(), VAR_OK, {}, {}},
      {"count beyond the records",
       header(3).Record(101, "a", "1").Record(102, "b", "2").bytes(),
       VAR_ERR_FILE,
       {{101, "a"}, {102, "b"}},
       {read_a, read_b, no_record}},
      {"count far beyond the records",
       header(INT32_MAX).Record(101, "a", "1").bytes(),
       VAR_ERR_FILE,
       {{101, "a"}},
       {read_a, no_record}},
      {"records beyond the count",
       header(1).Record(101, "a", "1").Record(102, "b", "2").bytes(),
       VAR_OK,
       {{101, "a"}},
       {read_a}},
      {"last record cut to 100 bytes",
       cut,
       VAR_OK,
       {{0, "cut"}, {101, "a"}},
       {read_a, {5, "read var:0 name:cut initval:" + std::string(36, 'q')}}},
      {"same id twice",
       header(2).Record(101, "a", "1").Record(101, "b", "2").bytes(),
       VAR_OK,
       {{101, "a"}},
       {read_a}},
      {"same name twice",
       header(2).Record(101, "a", "1").Record(102, "a", "2").bytes(),
       VAR_OK,
       {{101, "a"}},
       {read_a}},
      {"cut record after the same id twice",
       cut_after_twin,
       VAR_OK,
       {{0, "cut"}, {101, "a"}},
       {read_a, {5, "read var:0 name:cut initval:" + std::string(36, 'q')}}},
      {"ids out of order",
       header(3).Record(300, "c", "3").Record(101, "a", "1").Record(200, "b", "2").bytes(),
       VAR_OK,
       {{101, "a"}, {200, "b"}, {300, "c"}},
       {{5, "read var:300 name:c initval:3"}, read_a, {5, "read var:200 name:b initval:2"}}},
      {"persistent record",
       header(1).Record(101, "a", "1", 1).bytes(),
       VAR_OK,
       {{101, "a"}},
       {read_a},
       true},
  };
  for (const ReadCase &c : cases) {
    WriteFileBytes(DefaultFile(), c.bytes);
    // Made by hand rather than by var_init, so that the result of ReadVariableFile itself can be
    // checked. Each case needs a fresh registry, as records of an earlier one would count as taken
    // ids and names.
    CVarManage *registry = CVarManage::Create();
    BindLogLibrary();
    // The reader copies the path from the registry, so it has to be resolved before the read.
    RegistryInsides::ResolvePath(registry);
    log_.Clear();
    EXPECT_EQ(registry->ReadVariableFile(), c.result) << c.what;

    std::vector<var_info> records(registry->GetVarList(nullptr));
    registry->GetVarList(records.data());
    std::vector<Admitted> admitted;
    for (const var_info &record : records) admitted.emplace_back(record.id, record.name);
    EXPECT_EQ(admitted, c.admitted) << c.what;
    std::vector<Message> expected{kReadStart};
    expected.insert(expected.end(), c.messages.begin(), c.messages.end());
    EXPECT_EQ(Messages(), expected) << c.what;
    EXPECT_EQ(registry->IsDirty(), c.dirty) << c.what;

    RegistryInsides::SetDirty(registry, false);  // nothing to save on the way out
    CVarManage::DestroyInstance();
  }
}

// A file large enough to be digested on a thread of its own, read whole
// or ending inside its last record, with a text without its end among the
// records: every record is entered and logged in file order, and the
// digest kept for the journal is that of the file's bytes as they lie, the
// cut text's included.
TEST_F(VarFileTest, ALargeFileIsEnteredInOrderAndDigestedAsItsBytesLie) {
  // More than kLargeFileRecords, which is 16384, so that the reader takes the branch that has a
  // second thread bring the room for the records into use.
  constexpr int32_t kRecords = 40000;
  constexpr int32_t kUnended = 30000;  // its description fills the field
  for (const bool cut_last : {false, true}) {
    VarFileBuilder file;
    file.Int(kFileVersion).Int(kRecords);
    for (int32_t i = 0; i < kRecords; ++i) {
      var_info record = Record(101 + i, "v" + std::to_string(i), std::to_string(i));
      if (i == kUnended) memset(record.desc, 'd', sizeof record.desc);
      file.Record(record);
    }
    std::string bytes = file.bytes();
    // Leaves 100 bytes of the last record: its name, its description and its short initval survive
    // whole, its id does not.
    if (cut_last) bytes.resize(bytes.size() - sizeof(var_info) + 100);
    WriteFileBytes(DefaultFile(), bytes);
    CVarManage *registry = CVarManage::Create();
    BindLogLibrary();
    RegistryInsides::ResolvePath(registry);
    log_.Clear();
    EXPECT_EQ(registry->ReadVariableFile(), VAR_OK);

    std::vector<var_info> records(registry->GetVarList(nullptr));
    registry->GetVarList(records.data());
    ASSERT_EQ(records.size(), static_cast<size_t>(kRecords)) << cut_last;
    const std::vector<std::string> texts = log_.Texts();
    // One line more than there are records: "read var file." comes first, so the line of record i
    // is texts[i + 1].
    ASSERT_EQ(texts.size(), static_cast<size_t>(kRecords + 1));
    // The record cut short lost its id, and lists first.
    const size_t first = cut_last ? 1 : 0;
    // The last record is left out because its place differs: with its id cut off it has id 0 and
    // stands at index 0, which moves the others up by one.
    for (int32_t i = 0; i < kRecords - 1; ++i) {
      ASSERT_EQ(records[first + i].id, 101 + i);
      ASSERT_EQ(std::string(records[first + i].name), "v" + std::to_string(i));
      ASSERT_EQ(texts[i + 1], "read var:" + std::to_string(101 + i) + " name:v" +
                                  std::to_string(i) + " initval:" + std::to_string(i));
    }
    // The description filled its field without a terminator, and the reader gave up its last
    // character for one.
    EXPECT_EQ(std::string(records[first + kUnended].desc), std::string(VAR_DESC_SIZE - 1, 'd'));

    // Taken from the planted bytes, not from the records as entered: neither the terminator put
    // into the cut text nor the zeros that fill up the last record may count.
    FileDigest digest;
    digest.Add(bytes.data(), bytes.size());
    const std::optional<Checkpoint> kept = RegistryInsides::ReadWhole(registry);
    // The reader keeps a digest once it has taken in the counted records and found nothing behind
    // them. A last record cut short still meets that, so a digest is expected in both rounds.
    ASSERT_TRUE(kept.has_value()) << cut_last;
    EXPECT_EQ(*kept, digest.Finish()) << cut_last;
    RegistryInsides::SetDirty(registry, false);  // nothing to save on the way out
    CVarManage::DestroyInstance();
  }
}

TEST_F(VarFileTest, ReaderReportsAPathItCannotOpen) {
  // A directory in the file's place exists but cannot be opened as a file, which brings out the
  // open error.
  std::filesystem::create_directories(DefaultFile());
  CVarManage *registry = CVarManage::Create();
  BindLogLibrary();
  RegistryInsides::ResolvePath(registry);
  log_.Clear();
  EXPECT_EQ(registry->ReadVariableFile(), VAR_ERR_OPEN);
  EXPECT_EQ(Messages(),
            (std::vector<Message>{kReadStart,
                                  {2, "File:manage CVarManage::ReadCfg(Line:350) open file " +
                                          LoggedDefaultPath() + " error."}}));
  EXPECT_EQ(registry->GetVarList(nullptr), 0);
  CVarManage::DestroyInstance();
}

TEST_F(VarFileTest, MissingFileStartsAnEmptyCleanRegistry) {
  log_.Clear();
  // Start-up succeeds although there is nothing to read: a missing file is the normal state of a
  // first run.
  ASSERT_EQ(var_init(), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_FALSE(Registry()->IsDirty());
  EXPECT_FALSE(FileExists(DefaultFile())) << "reading creates nothing";
}

TEST_F(VarFileTest, UnterminatedTextsAreCutAtTheEndOfTheirFields) {
  Start(VarFileBuilder()
            .Int(kFileVersion)
            .Int(1)
            .Record(
                Record(101, std::string(32, 'n'), std::string(256, 'v'), 0, std::string(32, 'd'))));
  const std::string name(31, 'n');
  const std::string initval(255, 'v');
  var_info info = {};
  ASSERT_EQ(get_var_info(101, &info), VAR_OK);
  EXPECT_EQ(std::string(info.name), name);
  EXPECT_EQ(std::string(info.desc), std::string(31, 'd'));
  EXPECT_EQ(std::string(info.initval), initval);
  // The variable is found under the shortened name because TerminateTexts runs on a copy of the
  // record before the name is taken from it for the index.
  EXPECT_EQ(get_var_id(name.c_str()), 101);
  char value[VAR_TEXT_SIZE];
  ASSERT_EQ(get_var(name.c_str(), value), VAR_OK);
  EXPECT_EQ(std::string(value), initval);
  EXPECT_TRUE(log_.Has(5, "read var:101 name:" + name + " initval:" + initval));
}

// The type follows from the text at the read, as the file stores none. A number with no fraction
// is an integer even when written as "4.0".
TEST_F(VarFileTest, InitialTextsDecideTheTypes) {
  Start(VarFileBuilder()
            .Int(kFileVersion)
            .Int(4)
            .Record(101, "real", "12.5")
            .Record(102, "integer", "7")
            .Record(103, "text", "abc")
            .Record(104, "integral", "4.0"));
  EXPECT_EQ(ipvar_type(get_ipvars("real")), VAR_TYPE_DOUBLE);
  EXPECT_EQ(get_double_var("real"), 12.5);
  EXPECT_EQ(ipvar_type(get_ipvars("integer")), VAR_TYPE_INT);
  EXPECT_EQ(get_int_var("integer"), 7);
  EXPECT_EQ(ipvar_type(get_ipvars("text")), VAR_TYPE_STRING);
  char value[VAR_TEXT_SIZE];
  get_var("text", value);
  EXPECT_STREQ(value, "abc");
  EXPECT_EQ(ipvar_type(get_ipvars("integral")), VAR_TYPE_INT);
  EXPECT_EQ(get_int_var("integral"), 4);
}

TEST_F(VarFileTest, FileWithAPersistentVariableIsSavedAgainRightAway) {
  Start(VarFileBuilder().Int(kFileVersion).Int(1).Record(101, "plain", "1.0", 0));
  EXPECT_FALSE(Registry()->IsDirty());
  const std::string untouched = ReadFileBytes(DefaultFile());
  // With the mark clear the save returns VAR_OK without touching the file, where "1.0" is still
  // spelled as planted.
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(ReadFileBytes(DefaultFile()), untouched);

  // The registry is clean here, so leaving it writes nothing, and the next Start plants its own
  // file.
  var_deinit();
  Start(VarFileBuilder().Int(kFileVersion).Int(1).Record(101, "kept", "1.0", 1));
  EXPECT_TRUE(Registry()->IsDirty());
  EXPECT_EQ(var_save(), VAR_OK);
  // The refresh writes "1" and its terminator over "1.0"; the byte behind stays.
  var_info refreshed = Record(101, "kept", "1.0", 1);
  // "1.0" was read as the integer 1, so its text is now "1". The terminator replaces the point,
  // and the '0' at index 2 remains.
  memcpy(refreshed.initval, "1", 2);
  EXPECT_STREQ(List()[0].initval, "1");
  EXPECT_EQ(ReadFileBytes(DefaultFile()),
            VarFileBuilder().Int(kFileVersion).Int(1).Record(refreshed).bytes());
}

TEST_F(VarFileTest, OnlyPersistentValuesOutliveARestart) {
  var_init();
  var_info kept = MakeRecord("kept", "", "5", 1);
  var_info plain = MakeRecord("plain", "", "5", 0);
  ASSERT_EQ(create_var(&kept), VAR_OK);
  ASSERT_EQ(create_var(&plain), VAR_OK);
  set_int_var("kept", 42);
  set_int_var("plain", 42);
  var_deinit();
  // The planted "5" becomes "42"; the byte after it is already zero and serves as the terminator.
  // "plain" is expected unchanged, although its value was 42 as well.
  kept.initval[0] = '4';
  kept.initval[1] = '2';
  EXPECT_EQ(ReadFileBytes(DefaultFile()),
            VarFileBuilder().Int(kFileVersion).Int(2).Record(kept).Record(plain).bytes());

  var_init();
  EXPECT_EQ(get_int_var("kept"), 42);
  EXPECT_EQ(get_int_var("plain"), 5);
}

struct RealCase {
  double value;
  const char *saved;  // null: the fixed form, which fits
};

// The limit is the 255 characters an initval can hold. 1e245 has 246 digits, and the point with
// eight decimals makes 255, which just fits. The minus sign of -1e245 or the further digit of
// 1e246 makes 256, so those are saved with an exponent.
TEST_F(VarFileTest, HugeRealsAreSavedInAFormThatFitsAndReadsBack) {
  const RealCase cases[] = {
      {1e245, nullptr},
      {-1e245, "-1e+245"},
      {1e246, "1.0000000000000001e+246"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MAX, "-1.7976931348623157e+308"},
  };
  var_init();
  for (size_t i = 0; i < std::size(cases); ++i) {
    var_info record = MakeRecord("r" + std::to_string(i), "", "0", 1);
    ASSERT_EQ(create_var(&record), VAR_OK);
    ASSERT_EQ(set_double_var(record.name, cases[i].value), VAR_OK);
  }
  ASSERT_EQ(var_save(), VAR_OK);
  const std::vector<var_info> records = SavedRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  // Index i serves both lists because the ids rise in the order of creation and the file is in id
  // order.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string saved = records[i].initval;
    if (cases[i].saved != nullptr) {
      EXPECT_EQ(saved, cases[i].saved);
    } else {
      EXPECT_EQ(saved.size(), kPathRoom) << "the fixed form of 1e245 has 255 characters";
      EXPECT_TRUE(EndsWith(saved, ".00000000")) << saved;
    }
  }

  // The values are compared exactly afterwards: the saved text must carry enough digits to give
  // back the same double.
  Restart();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(get_double_var(("r" + std::to_string(i)).c_str()), cases[i].value) << i;
}

TEST_F(VarFileTest, LoadTakesPathsOfUpTo255Characters) {
  PresetConfig config;
  var_init();
  ASSERT_FALSE(Registry()->IsDirty());
  const std::string before = RegistryInsides::Path(Registry());
  const std::string longest = PathOfLength(kPathRoom);

  // SetPath refuses null and 256 characters before it touches anything, so the path, the mark and
  // the configuration must all be as they were.
  EXPECT_EQ(var_load(nullptr), VAR_ERR_PARAM);
  EXPECT_EQ(var_load(PathOfLength(kPathRoom + 1).c_str()), VAR_ERR_PARAM);
  EXPECT_EQ(RegistryInsides::Path(Registry()), before);
  EXPECT_FALSE(Registry()->IsDirty());
  EXPECT_EQ(config.ModifyCalls(), 0);
  EXPECT_EQ(config.Get("var", "path"), "");

  EXPECT_EQ(var_load(longest.c_str()), VAR_OK);
  EXPECT_EQ(RegistryInsides::Path(Registry()), longest);
  // A new path alone sets the mark, so that the next save writes the file to its new place even if
  // no variable changed.
  EXPECT_TRUE(Registry()->IsDirty());
  EXPECT_EQ(config.Get("var", "path"), longest);
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(ReadFileBytes(longest), VarFileBuilder().Int(kFileVersion).Int(0).bytes());
}

TEST_F(VarFileTest, DefaultPathWithoutConfigurationLibrary) {
  UseLibraries({LogDoubleDir()});
  var_init();
  // ResolvePath tests this pointer before calling it; without the library it goes on as if no path
  // were configured.
  EXPECT_EQ(companions.config.get_sys_cfg, nullptr);
  EXPECT_EQ(RegistryInsides::Path(Registry()), DefaultPathText());
}

struct ConfiguredCase {
  const char *what;
  const char *configured;  // null: no value in the configuration
  bool used;               // false: the default path
};

TEST_F(VarFileTest, ConfiguredPathIsUsedWhenItFits) {
  PresetConfig config;
  // The cases below point into these strings, which therefore have to live as long as the array.
  const std::string longest = PathOfLength(kPathRoom);
  const std::string too_long = PathOfLength(kPathRoom + 1);
  const std::string far_too_long = PathOfLength(4 * VAR_TEXT_SIZE);
  // The case without a value has to come first, as a value once preset stays for the rounds after
  // it. An empty text counts as configured and is used as it stands, which leaves the path empty.
  const ConfiguredCase cases[] = {
      {"no value", nullptr, false},
      {"empty text", "", true},
      {"255 characters", longest.c_str(), true},
      {"256 characters", too_long.c_str(), false},
      {"1024 characters", far_too_long.c_str(), false},
  };
  const std::string warning = ") var path in configuration too long. default path used.";
  for (const ConfiguredCase &c : cases) {
    if (c.configured != nullptr) config.Preset("var", "path", c.configured);
    log_.Clear();
    var_init();
    const bool long_text = c.configured != nullptr && !c.used;
    EXPECT_EQ(RegistryInsides::Path(Registry()), c.used ? c.configured : DefaultPathText())
        << c.what;

    int warnings = 0;
    for (const Message &message : Messages())
      warnings += message.first == 1 && message.second.rfind("File:manage ", 0) == 0 &&
                  EndsWith(message.second, warning);
    EXPECT_EQ(warnings, long_text ? 1 : 0) << c.what;
    var_deinit();
  }
}

// Makes a directory whose path has exactly this many characters and enters it.
void EnterDirectoryOfLength(const std::string &base, size_t length) {
  constexpr size_t kPartMax = 100;
  std::string path = base;
  while (path.size() < length) {
    // One character of what is missing goes to the separator. From 20 to 242 characters the parts
    // are 100, 100 and 19 long: 20 + 101 + 101 + 20.
    size_t part = std::min(kPartMax, length - path.size() - 1);
    // If 102 characters are missing, a part of 100 would leave a single one, enough for a
    // separator but not for a name. With 99 instead, two are left for "/d".
    if (length - path.size() - 1 - part == 1) --part;  // never leave room for "/" alone
    path += "/" + std::string(part, 'd');
  }
  std::filesystem::create_directories(path);
  std::filesystem::current_path(path);
}

TEST_F(VarFileTest, CurrentPathTooLongForTheDefaultLeavesThePathEmpty) {
  // 255 - 13 = 242. There the default path has 255 characters and fits; at 243 it would have 256,
  // and ResolvePath leaves the path empty rather than cut it.
  constexpr size_t kLongestUsable = kPathRoom - 13;  // room for "\data\var.dat"
  const size_t lengths[] = {kLongestUsable, kLongestUsable + 1, 300};
  for (size_t length : lengths) {
    EnterDirectoryOfLength(dir(), length);
    ASSERT_EQ(std::filesystem::current_path().string().size(), length);
    log_.Clear();
    var_init();
    var_info record = MakeRecord("a");
    ASSERT_EQ(create_var(&record), VAR_OK);

    if (length == kLongestUsable) {
      EXPECT_EQ(RegistryInsides::Path(Registry()), DefaultPathText());
      EXPECT_EQ(var_save(), VAR_OK);
      // Found under forward slashes, since halvex maps the backslashes of the stored path. The
      // data directory did not exist before; the save brought it into being.
      EXPECT_TRUE(FileExists(std::filesystem::current_path().string() + "/data/var.dat"));
    } else {
      EXPECT_EQ(RegistryInsides::Path(Registry()), "") << length;
      // An empty path fails at open, once for the read at start-up and once for this save. Both
      // messages then have two spaces where the path would stand.
      EXPECT_EQ(var_save(), VAR_ERR_OPEN) << length;
      EXPECT_EQ(Problems(),
                (std::vector<Message>{
                    {2, "File:manage CVarManage::ReadCfg(Line:350) open file  error."},
                    {2, "File:manage CVarManage::SaveCfg(Line:317) open file  error."}}))
          << length;
    }
    // Otherwise var_deinit would try to save the created variable to the empty path again.
    RegistryInsides::SetDirty(Registry(), false);
    var_deinit();
    std::filesystem::current_path(dir());
  }
}

struct DamageCase {
  const char *what;
  std::string bytes;
  const char *damage;  // null: the file is no damage, and nothing is kept
};

TEST_F(VarFileTest, SaveKeepsAFileThatWasNotReadWholeAsideFirst) {
  const auto header = [](int32_t count) { return VarFileBuilder().Int(kFileVersion).Int(count); };
  std::string flipped = header(2).Record(101, "a", "1").Record(102, "b", "2").bytes();
  // The lowest byte of the version comes first, so flipping its lowest bit turns 2011 into 2010.
  flipped[0] ^= 1;
  std::string cut = header(2).Record(101, "a", "1").Record(102, "b", "2").bytes();
  cut.resize(cut.size() - 200);
  var_info unterminated = Record(102, "b", "2");
  memset(unterminated.desc, 'd', sizeof unterminated.desc);
  // Records begin at bytes 8, 336 and 664, being 328 long. The file of two records cut by 200 ends
  // at 464, which is 128 bytes into record 2. An empty file is no damage, because a read that gets
  // 0 bytes for the version notes nothing.
  const DamageCase cases[] = {
      {"a flipped bit in the version", flipped, "its version at byte 0 is 2010"},
      {"count 0 before records", header(0).Record(101, "a", "1").bytes(),
       "it holds more than its count of 0 records, from byte 8"},
      {"count -1 before records", header(-1).Record(101, "a", "1").bytes(),
       "its count at byte 4 is -1"},
      {"count beyond the records", header(3).Record(101, "a", "1").Record(102, "b", "2").bytes(),
       "it ends at byte 664, after 2 of 3 records"},
      {"records beyond the count", header(1).Record(101, "a", "1").Record(102, "b", "2").bytes(),
       "it holds more than its count of 1 records, from byte 336"},
      {"a record cut short", cut, "it ends at byte 464, inside record 2 of 2"},
      {"a text without its end", header(2).Record(101, "a", "1").Record(unterminated).bytes(),
       "record 2 at byte 336 has a text without its end"},
      {"three bytes", header(0).bytes().substr(0, 3), "it ends at byte 3, inside the version"},
      {"the version alone", header(0).bytes().substr(0, 4),
       "it ends at byte 4, where the count belongs"},
      {"an empty file", "", nullptr},
      {"a whole file", header(1).Record(101, "a", "1").bytes(), nullptr},
  };
  for (const DamageCase &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(DefaultFile(), c.bytes);
    var_init();
    var_info created = MakeRecord("created");
    // Sets the dirty mark, without which the save would not run and nothing would be kept aside.
    ASSERT_EQ(create_var(&created), VAR_OK);
    // The reader has reported some of these files already; from here on the log holds what the
    // save says.
    log_.Clear();
    ASSERT_EQ(var_save(), VAR_OK);

    const std::vector<std::string> kept = Beside(".damaged-");
    if (c.damage == nullptr) {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(Problems(), std::vector<Message>{});
    } else {
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(ReadFileBytes(kept[0]), c.bytes);
      EXPECT_EQ(
          Problems(),
          (std::vector<Message>{{1, "File:manage CVarManage::SaveCfg(Line:336) var file " +
                                        LoggedDefaultPath() + " could not be read whole: " +
                                        c.damage + ". the original is kept as " + kept[0] + "."}}));
    }
    // The file is replaced; the next save keeps nothing more.
    ASSERT_EQ(create_var(&(created = MakeRecord("again"))), VAR_OK);
    ASSERT_EQ(var_save(), VAR_OK);
    EXPECT_EQ(Beside(".damaged-").size(), kept.size());
    var_deinit();
    // The next case expects exactly one copy beside the file, so those of this case have to go.
    for (const std::string &name : kept) std::filesystem::remove(name);
  }
}

// A copy that cannot be made stops the save: the damaged file stays as it
// was, and the mark stays set. Here the copy's name is too long for the
// file system.
TEST_F(VarFileTest, SaveThatCannotKeepTheDamagedFileReplacesNothing) {
  // 240 characters still fit the path field, so the file itself can be read and written; only the
  // longer name of the copy fails.
  const std::string name(240, 'f');
  PresetConfig config;
  config.Preset("var", "path", name.c_str());
  // The reader returns VAR_OK for a negative count but notes it as damage, and that note is what
  // makes the save want a copy first.
  const std::string damaged = VarFileBuilder().Int(kFileVersion).Int(-1).bytes();
  WriteFileBytes(name, damaged);
  var_init();
  var_info created = MakeRecord("created");
  ASSERT_EQ(create_var(&created), VAR_OK);
  log_.Clear();
  EXPECT_EQ(var_save(), VAR_ERR_FILE);
  EXPECT_EQ(ReadFileBytes(name), damaged);
  // SaveIfDirty clears the mark before it writes and sets it again on failure, so a later save
  // will retry.
  EXPECT_TRUE(Registry()->IsDirty());
  EXPECT_EQ(Problems(),
            (std::vector<Message>{{1, "File:manage CVarManage::SaveCfg(Line:338) var file " + name +
                                          " could not be read whole: its count at byte 4 is -1. "
                                          "it can't be kept aside, so it is not replaced."}}));
  // The copy would fail again, so the mark is cleared to keep the registry from trying once more
  // when it is left.
  RegistryInsides::SetDirty(Registry(), false);
}

TEST_F(VarFileTest, StartUpRemovesTemporariesOfDeadSavesOnly) {
  const std::vector<std::string> stale = {"var.dat.tmp-Ab3dEf9h", "var.dat.tmp-x1y2z3w4"};
  const auto plant = [&] {
    for (const std::string &name : stale) WriteFileBytes(dir() + "/data/" + name, "partial");
  };
  plant();
  {
    // A save elsewhere runs: its temporary may be any of them.
    HeldSaveLock held(DefaultFile());
    // The clean-up belongs to the read at start-up. While the lock is held halvex removes nothing,
    // so both files must still be there.
    var_init();
    EXPECT_EQ(Beside(".tmp-").size(), stale.size());
    // Nothing was created, so the registry is clean and leaves without a save, which would have to
    // wait for the held lock.
    var_deinit();
  }
  log_.Clear();
  var_init();
  EXPECT_TRUE(Beside(".tmp-").empty());
  EXPECT_TRUE(log_.Has(5, "removed 2 stale temporary files of " + LoggedDefaultPath() + "."));
}

// A save waiting for its turn (another saver holds the lock) holds up no
// lookup and no creation; what was created meanwhile is saved with it.
TEST_F(VarFileTest, LookupsGoOnWhileASaveWaits) {
  var_init();
  var_info first = MakeRecord("first");
  ASSERT_EQ(create_var(&first), VAR_OK);
  // Nothing has been saved yet, so the directory of the file does not exist.
  std::filesystem::create_directories(dir() + "/data");
  HeldSaveLock held(DefaultFile());
  // Starts as an error, so that the VAR_OK checked below can only come from var_save.
  int32_t saved = VAR_ERR_PARAM;
  std::thread saver([&] { saved = var_save(); });
  while (!log_.Has(5, "save var file.")) std::this_thread::yield();
  // The saver has announced its save by now but cannot get past the held lock. It has not listed
  // the records, so this variable will still be among them.
  var_info second = MakeRecord("second");
  EXPECT_EQ(create_var(&second), VAR_OK);
  EXPECT_EQ(get_var_info(first.id, &first), VAR_OK);
  EXPECT_EQ(get_var_id("first"), first.id);
  // Must come before the join: the saver waits for this lock, and the test would wait for the
  // saver for ever.
  held.Free();
  saver.join();
  EXPECT_EQ(saved, VAR_OK);
  const std::vector<var_info> records = SavedRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[1].name, "second");
}

// Reals are saved with at least eight decimals and with more where the value needs them: 12.5 is
// padded to eight, 1.2345678e-05 takes twelve. Small values are written out without an exponent.
TEST_F(VarFileTest, RealsKeepTheirDigitsAcrossARestart) {
  const RealCase cases[] = {
      {12.5, "12.50000000"},
      {3.14159265358979, "3.14159265358979"},
      {1.2345678e-05, "0.000012345678"},
      {-2.5e-05, "-0.00002500"},
  };
  var_init();
  for (size_t i = 0; i < std::size(cases); ++i) {
    var_info record = MakeRecord("r" + std::to_string(i), "", "0", 1);
    ASSERT_EQ(create_var(&record), VAR_OK);
    ASSERT_EQ(set_double_var(record.name, cases[i].value), VAR_OK);
  }
  ASSERT_EQ(var_save(), VAR_OK);
  const std::vector<var_info> records = SavedRecords();
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_STREQ(records[i].initval, cases[i].saved);
  Restart();
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(get_double_var(("r" + std::to_string(i)).c_str()), cases[i].value) << i;
}

TEST_F(VarFileTest, NumberTextsIgnoreTheHostLocale) {
  // German writes a decimal comma, so a conversion that follows the locale would stop at the point
  // and read "12.5" as 12. The two spellings are names of the same locale on different systems.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr &&
      std::setlocale(LC_ALL, "de_DE.utf8") == nullptr)
    GTEST_SKIP() << "no de_DE locale installed";
  Start(VarFileBuilder().Int(kFileVersion).Int(1).Record(101, "stored", "12.5", 1));
  EXPECT_EQ(ipvar_type(get_ipvars("stored")), VAR_TYPE_DOUBLE);
  EXPECT_EQ(get_double_var("stored"), 12.5);
  var_info created = MakeRecord("created", "", "0.75", 1);
  ASSERT_EQ(create_var(&created), VAR_OK);
  EXPECT_EQ(get_double_var("created"), 0.75);
  ASSERT_EQ(set_var("stored", "-3.5"), VAR_OK);
  EXPECT_EQ(get_double_var("stored"), -3.5);
  ASSERT_EQ(var_save(), VAR_OK);
  const std::vector<var_info> records = SavedRecords();
  ASSERT_EQ(records.size(), 2u);
  // Written under the German locale, and still with a point. The file therefore reads the same on
  // a host with another locale.
  EXPECT_STREQ(records[0].initval, "-3.50000000");
  EXPECT_STREQ(records[1].initval, "0.75000000");
  Restart();
  EXPECT_EQ(get_double_var("stored"), -3.5);
  // The locale belongs to the whole process, so it is put back for the tests that follow.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
