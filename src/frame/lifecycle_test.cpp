// lifecycle_test.cpp: var_init, var_deinit, var_save and var_load: their
// answers up and down, what a second start or stop does, when the variable
// file is written, the companion libraries coming and going, failed saves,
// and saves that race with writes or are cut off by a kill.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frame/companions.h"
#include "frame/library_state.h"
#include "frame/trace.h"
#include "manage/var_manage.h"
#include "testing/registry_insides.h"
#include "testing/var_test.h"

namespace {

constexpr int32_t kFileVersion = 2011;
constexpr size_t kHeaderSize = 8;
constexpr size_t kRecordSize = sizeof(var_info);
constexpr size_t kRemoteProcedures = 21;  // the eleven and the extensions

// The records of a variable file as the registry wrote it; an empty list for
// a file that is not whole.
struct SavedFile {
  bool whole = false;
  std::vector<var_info> records;
};

SavedFile ParseFile(const std::string &bytes) {
  SavedFile file;
  if (bytes.size() < kHeaderSize) return file;
  int32_t version = 0, count = 0;
  memcpy(&version, bytes.data(), sizeof version);
  memcpy(&count, bytes.data() + sizeof version, sizeof count);
  if (version != kFileVersion || count < 0 ||
      bytes.size() != kHeaderSize + kRecordSize * static_cast<size_t>(count))
    return file;
  file.records.resize(count);
  if (count > 0) memcpy(file.records.data(), bytes.data() + kHeaderSize, kRecordSize * count);
  file.whole = true;
  return file;
}

std::vector<std::string> SavedNames(const std::string &path) {
  std::vector<std::string> names;
  for (const var_info &record : ParseFile(ReadFileBytes(path)).records)
    names.push_back(record.name);
  return names;
}

std::string SavedInitval(const std::string &path, const std::string &name) {
  for (const var_info &record : ParseFile(ReadFileBytes(path)).records)
    if (name == record.name) return record.initval;
  return "<missing>";
}

int Count(const std::vector<std::string> &texts, const std::string &text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lowers the largest file this process may write, so that a save fails in
// its writes; the signal that would kill the process is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = previous_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

class LifecycleTest : public VarTest {
 protected:
  int32_t Create(const std::string &name, const std::string &initval = "", int32_t persist = 0) {
    var_info record = MakeRecord(name, "", initval, persist);
    EXPECT_EQ(create_var(&record), VAR_OK) << name;
    return record.id;
  }

  CVarManage *Registry() { return CVarManage::Instance(); }

  // The default path as the log names it: as it is opened, one kind of separator throughout.
  std::string LoggedDefaultPath() const {
    return std::filesystem::current_path().string() + "/data/var.dat";
  }

  void WriteFile(const std::string &path, const std::vector<std::string> &names,
                 int32_t persist = 0) {
    VarFileBuilder file;
    file.Int(kFileVersion).Int(static_cast<int32_t>(names.size()));
    for (size_t i = 0; i < names.size(); ++i)
      file.Record(static_cast<int32_t>(101 + i), names[i], "1", persist);
    WriteFileBytes(path, file.bytes());
  }
};

TEST_F(LifecycleTest, StopBeforeStartAndTwiceDoesNothing) {
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_EQ(var_init(), VAR_OK);
  EXPECT_EQ(get_var_list(nullptr), 0);
  EXPECT_EQ(Create("first"), 101);
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_EQ(SavedNames(DefaultFile()), std::vector<std::string>{"first"});
}

TEST_F(LifecycleTest, SaveAndLoadAnswerNotInitialisedWhenDown) {
  PresetConfig config;
  const std::string elsewhere = dir() + "/elsewhere.dat";
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(var_save(), VAR_ERR_NOT_INIT);
    EXPECT_EQ(var_load(elsewhere.c_str()), VAR_ERR_NOT_INIT);
    EXPECT_EQ(var_load(nullptr), VAR_ERR_NOT_INIT);
    var_init();
    var_deinit();  // the second run is after a stop
  }
  EXPECT_EQ(config.ModifyCalls(), 0);
  EXPECT_EQ(config.Get("var", "path"), "");
  EXPECT_FALSE(FileExists(elsewhere));
}

TEST_F(LifecycleTest, SecondStartChangesNothing) {
  RecordingLog log;
  ScriptedRemote remote;
  WriteFile(DefaultFile(), {"from_file"});
  log.Clear();
  ASSERT_EQ(var_init(), VAR_OK);
  Create("made");
  WriteFile(DefaultFile(), {"rewritten"});

  EXPECT_EQ(var_init(), VAR_OK);
  EXPECT_NE(get_var_id("from_file"), 0);
  EXPECT_NE(get_var_id("made"), 0);
  EXPECT_EQ(get_var_id("rewritten"), 0);
  EXPECT_EQ(remote.Registered().size(), kRemoteProcedures);
  EXPECT_EQ(Count(log.Texts(), "read var file."), 1);
}

TEST_F(LifecycleTest, StopSavesAChangedRegistryOnly) {
  RecordingLog log;
  var_init();
  Create("a");
  log.Clear();
  var_deinit();
  EXPECT_EQ(SavedNames(DefaultFile()), std::vector<std::string>{"a"});
  EXPECT_EQ(Count(log.Texts(), "save var file."), 1) << "the save is logged before the log goes";

  var_init();  // reads "a", which is not persistent: clean
  const std::string marker = "not rewritten";
  WriteFileBytes(DefaultFile(), marker);
  log.Clear();
  var_deinit();
  EXPECT_EQ(ReadFileBytes(DefaultFile()), marker);
  EXPECT_EQ(Count(log.Texts(), "save var file."), 0);
}

TEST_F(LifecycleTest, SaveOfAnUnchangedRegistryWritesNothing) {
  var_init();
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_FALSE(FileExists(DefaultFile()));

  Create("a");
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedNames(DefaultFile()), std::vector<std::string>{"a"});
  const std::string marker = "not rewritten";
  WriteFileBytes(DefaultFile(), marker);
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(ReadFileBytes(DefaultFile()), marker);
}

TEST_F(LifecycleTest, LoadMovesTheNextSaveAndReadsNothing) {
  var_init();
  Create("a");
  ASSERT_EQ(var_save(), VAR_OK);  // clean from here on
  const std::string moved = dir() + "/other/var.dat";
  WriteFile(moved, {"b"});

  EXPECT_EQ(var_load(moved.c_str()), VAR_OK);
  EXPECT_EQ(get_var_id("b"), 0);
  EXPECT_NE(get_var_id("a"), 0);
  const std::string before = ReadFileBytes(DefaultFile());
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedNames(moved), std::vector<std::string>{"a"});
  EXPECT_EQ(ReadFileBytes(DefaultFile()), before);
}

TEST_F(LifecycleTest, StopUnbindsEveryCompanion) {
  var_init();
  EXPECT_NE(companions.config.handle, SYS_NO_LIBRARY);
  EXPECT_NE(companions.log.handle, SYS_NO_LIBRARY);
  EXPECT_NE(companions.remote.handle, SYS_NO_LIBRARY);
  EXPECT_NE(companions.remote.quillo_pop_string, nullptr);
  var_deinit();
  const Companions &c = companions;
  EXPECT_EQ(c.config.handle, SYS_NO_LIBRARY);
  EXPECT_EQ(c.log.handle, SYS_NO_LIBRARY);
  EXPECT_EQ(c.remote.handle, SYS_NO_LIBRARY);
  EXPECT_EQ(c.config.get_sys_cfg, nullptr);
  EXPECT_EQ(c.config.modify_sys_cfg, nullptr);
  EXPECT_EQ(c.log.traces, nullptr);
  EXPECT_EQ(c.remote.proxy_regist_fun, nullptr);
  EXPECT_EQ(c.remote.quillo_push_param, nullptr);
  EXPECT_EQ(c.remote.quillo_pop_param, nullptr);
  EXPECT_EQ(c.remote.quillo_push_string, nullptr);
  EXPECT_EQ(c.remote.quillo_pop_string, nullptr);
}

// The remote-call library is stopped, once, while it is still bound: after
// that no request runs, and only then may the registry go.
TEST_F(LifecycleTest, StopStopsTheRemoteLibraryBeforeUnbindingIt) {
  ScriptedRemote remote;
  var_init();
  EXPECT_NE(companions.remote.quillo_stop, nullptr);
  EXPECT_EQ(remote.StopCount(), 0);
  var_deinit();
  EXPECT_EQ(remote.StopCount(), 1);
  EXPECT_EQ(companions.remote.quillo_stop, nullptr);
  var_deinit();
  EXPECT_EQ(remote.StopCount(), 1);
}

// The registry is made by var_init and gone after var_deinit; asking for it
// while the library is down makes none.
TEST_F(LifecycleTest, RegistryExistsOnlyWhileUp) {
  EXPECT_EQ(CVarManage::Instance(), nullptr);
  EXPECT_EQ(CVarManage::Instance(), nullptr);
  var_init();
  EXPECT_NE(CVarManage::Instance(), nullptr);
  var_deinit();
  EXPECT_EQ(CVarManage::Instance(), nullptr);
}

// A remote create that arrives between the registration of the handlers
// and the reading of the file waits until the file has been read: the
// file's variable keeps id 101 and the remote one gets the next id. The
// request is sent on a thread of its own as the last handler is registered,
// and the start goes on once the request has either finished or is seen
// waiting at the gate.
TEST_F(LifecycleTest, RequestDuringTheStartWaitsForTheFile) {
  WriteFile(DefaultFile(), {"from_file"});
  ScriptedRemote remote;
  struct Window {
    ScriptedRemote *remote;
    std::thread request;
    std::atomic<bool> done{false};
    int answer = -1;
    std::vector<ScriptedRemote::Item> reply;
  } window{&remote, {}, {}, -1, {}};
  remote.OnRegister(
      [](void *context, int registered) {
        if (registered != static_cast<int>(kRemoteProcedures)) return;
        Window &w = *static_cast<Window *>(context);
        w.request = std::thread([&w] {
          w.remote->String("remote_made").String("").String("1").Param(0);
          w.answer = w.remote->Call("create_var");
          w.reply = w.remote->Reply();
          w.done = true;
        });
        while (!w.done && RequestsWaitingForStart() == 0) std::this_thread::yield();
      },
      &window);

  ASSERT_EQ(var_init(), VAR_OK);
  window.request.join();
  EXPECT_EQ(window.answer, 0);
  ASSERT_EQ(window.reply.size(), 2u);
  EXPECT_EQ(window.reply[0].AsInt(), VAR_OK);
  EXPECT_EQ(window.reply[1].AsInt(), 102);
  EXPECT_EQ(get_var_id("from_file"), 101);
  EXPECT_EQ(get_var_id("remote_made"), 102);
}

TEST_F(LifecycleTest, RestartBindsAgainAndReadsWhatTheStopWrote) {
  RecordingLog log;
  ScriptedRemote remote;
  var_init();
  Create("kept", "5", 1);
  set_int_var("kept", 42);
  var_deinit();

  log.Clear();
  ASSERT_EQ(var_init(), VAR_OK);
  EXPECT_EQ(get_int_var("kept"), 42);
  EXPECT_EQ(remote.Registered().size(), 2 * kRemoteProcedures);
  EXPECT_TRUE(log.Has(5, "read var file."));
  EXPECT_NE(companions.config.get_sys_cfg, nullptr);
}

TEST_F(LifecycleTest, CompanionMissingAtOneStartIsFoundAtTheNext) {
  UseLibraries({});
  var_init();
  EXPECT_EQ(companions.log.handle, SYS_NO_LIBRARY);
  var_deinit();

  UseLibraries({LogDoubleDir(), ConfigDoubleDir(), RemoteDoubleDir()});
  var_init();
  RecordingLog log;
  log.Clear();
  Create("a");
  EXPECT_TRUE(log.Has(5, "create var name:a desc: val:."));
}

TEST_F(LifecycleTest, WithoutCompanionsEverythingButThemWorks) {
  UseLibraries({});
  ASSERT_EQ(var_init(), VAR_OK);
  EXPECT_EQ(companions.config.handle, SYS_NO_LIBRARY);
  EXPECT_EQ(companions.remote.proxy_regist_fun, nullptr);
  EXPECT_EQ(write_trace(5, nullptr, 0, nullptr, "%s", "lost"), VAR_ERR_PARAM);

  Create("speed", "12.5", 1);
  EXPECT_EQ(set_double_var("speed", 7.25), VAR_OK);
  EXPECT_EQ(get_double_var("speed"), 7.25);
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedInitval(DefaultFile(), "speed"), "7.25000000");

  const std::string moved = dir() + "/moved.dat";
  EXPECT_EQ(var_load(moved.c_str()), VAR_OK);
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedNames(moved), std::vector<std::string>{"speed"});
  EXPECT_EQ(var_deinit(), VAR_OK);
}

TEST_F(LifecycleTest, ReadOnlyConfigurationGivesThePathAndLoadStillMovesIt) {
  UseLibraries({LogDoubleDir(), GetOnlyConfigDoubleDir(), RemoteDoubleDir()});
  PresetConfig config;
  const std::string configured = dir() + "/configured/var.dat";
  config.Preset("var", "path", configured.c_str());
  var_init();
  ASSERT_NE(companions.config.get_sys_cfg, nullptr);
  EXPECT_EQ(companions.config.modify_sys_cfg, nullptr);
  EXPECT_EQ(RegistryInsides::Path(Registry()), configured);

  Create("a");
  ASSERT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedNames(configured), std::vector<std::string>{"a"});
  const std::string moved = dir() + "/moved.dat";
  EXPECT_EQ(var_load(moved.c_str()), VAR_OK);
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedNames(moved), std::vector<std::string>{"a"});
  EXPECT_EQ(config.Get("var", "path"), configured);
}

TEST_F(LifecycleTest, LoadedPathIsUsedAtTheNextStart) {
  PresetConfig config;  // held, so that its values outlive the stop
  var_init();
  Create("a");
  const std::string moved = dir() + "/next/var.dat";
  ASSERT_EQ(var_load(moved.c_str()), VAR_OK);
  EXPECT_EQ(config.Get("var", "path"), moved);
  EXPECT_EQ(config.ModifyCalls(), 1);
  var_deinit();
  EXPECT_FALSE(FileExists(DefaultFile()));

  var_init();
  EXPECT_EQ(RegistryInsides::Path(Registry()), moved);
  EXPECT_NE(get_var_id("a"), 0);
}

TEST_F(LifecycleTest, SaveThatCannotOpenFailsAndIsTriedAgain) {
  RecordingLog log;
  var_init();
  Create("a");
  std::filesystem::create_directories(DefaultFile());  // a directory is no file
  log.Clear();

  EXPECT_EQ(var_save(), VAR_ERR_OPEN);
  const std::string message =
      "File:manage CVarManage::SaveCfg(Line:317) open file " + LoggedDefaultPath() + " error.";
  EXPECT_TRUE(log.Has(2, message));
  EXPECT_TRUE(Registry()->IsDirty());
  EXPECT_EQ(var_save(), VAR_ERR_OPEN);
  EXPECT_EQ(Count(log.Texts(), message), 2);

  std::filesystem::remove(DefaultFile());
  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedNames(DefaultFile()), std::vector<std::string>{"a"});
  EXPECT_FALSE(Registry()->IsDirty());
}

TEST_F(LifecycleTest, StopAnswersOkWhenItsSaveFails) {
  RecordingLog log;
  var_init();
  Create("a");
  std::filesystem::create_directories(DefaultFile());
  log.Clear();
  EXPECT_EQ(var_deinit(), VAR_OK);
  EXPECT_TRUE(log.Has(
      2, "File:manage CVarManage::SaveCfg(Line:317) open file " + LoggedDefaultPath() + " error."));
}

TEST_F(LifecycleTest, SaveThatCannotWriteKeepsTheOldFileAndIsTriedAgain) {
  RecordingLog log;
  WriteFile(DefaultFile(), {"old"});
  const std::string old_bytes = ReadFileBytes(DefaultFile());
  var_init();
  Create("fresh");
  log.Clear();
  {
    // Room for the header and one record: the second record cannot be written.
    FileSizeLimit limit(kHeaderSize + kRecordSize + kRecordSize / 2);
    EXPECT_EQ(var_save(), VAR_ERR_FILE);
  }
  EXPECT_EQ(ReadFileBytes(DefaultFile()), old_bytes);
  const std::vector<std::string> texts = log.Texts();
  const std::vector<int> levels = log.Levels();
  const std::string tail = ") write file " + LoggedDefaultPath() + " error. the old file is kept.";
  bool reported = false;
  for (size_t i = 0; i < texts.size(); ++i)
    reported |= levels[i] == 1 && texts[i].rfind("File:manage CVarManage::SaveCfg(Line:", 0) == 0 &&
                EndsWith(texts[i], tail);
  EXPECT_TRUE(reported) << "no level-1 message ending in \"" << tail << "\"";
  EXPECT_TRUE(Registry()->IsDirty());
  for (const auto &entry : std::filesystem::directory_iterator(dir() + "/data")) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "var.dat" || name == "var.dat.lock" || name == "var.dat.journal" ||
                name == "var.dat.journal.lock")
        << name << ": a failed save leaves no temporary file";
  }

  EXPECT_EQ(var_save(), VAR_OK);
  EXPECT_EQ(SavedNames(DefaultFile()), (std::vector<std::string>{"old", "fresh"}));
}

// Each save notes whether a write landed while it ran, so that the test
// shows the overlap it is about happened.
TEST_F(LifecycleTest, WriteDuringSavesReachesTheLastSave) {
  constexpr int kRounds = 10;
  constexpr int kSavesPerRound = 3;
  // Writes made once the last save of a round has begun: enough to outlast
  // its listing of the records, few enough to end before the save does.
  constexpr int kLateWrites = 1000;
  var_init();
  Create("counter", "0", 1);
  // A write through a handle takes no data lock, so it runs while a save
  // holds that lock.
  ipvar *counter = get_ipvars("counter");
  std::atomic<int32_t> value{0};
  int overlapped_saves = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> last_save_begun{false};
    std::thread writer([&] {
      while (!last_save_begun.load()) ipvar_seti(counter, ++value);
      for (int i = 0; i < kLateWrites; ++i) ipvar_seti(counter, ++value);
    });
    std::thread saver([&] {
      for (int i = 0; i < kSavesPerRound; ++i) {
        if (i == kSavesPerRound - 1) last_save_begun.store(true);
        const int32_t before = value.load();
        EXPECT_EQ(var_save(), VAR_OK);
        if (value.load() != before) ++overlapped_saves;
      }
    });
    saver.join();
    writer.join();
    ASSERT_EQ(var_save(), VAR_OK);
    EXPECT_EQ(SavedInitval(DefaultFile(), "counter"), std::to_string(value.load()))
        << "round " << round;
  }
  EXPECT_GT(overlapped_saves, 0) << "no write landed while a save ran";
}

// The file must be one version the registry wrote: the whole count of
// records, every variable holding the same value.
::testing::AssertionResult IsOneWholeVersion(const std::string &bytes, int variables) {
  const SavedFile file = ParseFile(bytes);
  if (!file.whole)
    return ::testing::AssertionFailure() << "not whole: " << bytes.size() << " bytes";
  if (static_cast<int>(file.records.size()) != variables)
    return ::testing::AssertionFailure() << file.records.size() << " records";
  const std::string value = file.records[0].initval;
  for (int i = 0; i < variables; ++i) {
    const var_info &record = file.records[i];
    if (record.id != 101 + i || std::string(record.name) != "v" + std::to_string(i) ||
        record.initval != value)
      return ::testing::AssertionFailure() << "record " << i << " is " << record.id << " "
                                           << record.name << "=" << record.initval;
  }
  return ::testing::AssertionSuccess();
}

// Runs in a forked child until it is killed: saves the whole registry again
// and again, each time with every variable at a new value. Tells the parent
// once the first save is done.
[[noreturn]] void SaveUntilKilled(int ready, int variables) {
  constexpr int32_t kMaxSaves = 100000;
  var_init();
  std::vector<ipvar *> handles;
  for (int i = 0; i < variables; ++i)
    handles.push_back(get_ipvars(("v" + std::to_string(i)).c_str()));
  for (int32_t value = 1; value <= kMaxSaves; ++value) {
    for (ipvar *handle : handles) ipvar_seti(handle, value);
    var_save();
    if (value == 1) {
      const char byte = 'r';
      if (write(ready, &byte, 1) != 1) _exit(1);
    }
  }
  _exit(0);
}

TEST_F(LifecycleTest, KillDuringSavesAlwaysLeavesAWholeFile) {
  constexpr int kVariables = 1000;
  constexpr int kRounds = 12;
  // Delays spread over a span longer than one save, so the kills land at
  // varied moments of it.
  constexpr useconds_t kDelayStep = 2300;
  constexpr useconds_t kDelaySpan = 30000;
  VarFileBuilder start;
  start.Int(kFileVersion).Int(kVariables);
  for (int i = 0; i < kVariables; ++i) start.Record(101 + i, "v" + std::to_string(i), "0", 1);
  WriteFileBytes(DefaultFile(), start.bytes());

  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      SaveUntilKilled(ready[1], kVariables);
    }
    close(ready[1]);
    char byte = 0;
    const ssize_t got = read(ready[0], &byte, 1);
    close(ready[0]);
    usleep(static_cast<useconds_t>(round) * kDelayStep % kDelaySpan);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 1) << "the child never finished a save";
    EXPECT_TRUE(IsOneWholeVersion(ReadFileBytes(DefaultFile()), kVariables)) << "round " << round;
  }

  // The restart replays what the journal holds beyond the file: the last
  // round's writes reach it in order, so a kill in the middle of a round
  // leaves a first part of the variables one value ahead of the rest.
  var_init();
  EXPECT_EQ(get_var_list(nullptr), kVariables);
  const int32_t last = get_int_var(("v" + std::to_string(kVariables - 1)).c_str());
  bool behind = false;
  for (int i = 0; i < kVariables; ++i) {
    const int32_t value = get_int_var(("v" + std::to_string(i)).c_str());
    behind = behind || value == last;
    EXPECT_EQ(value, behind ? last : last + 1) << "v" << i << " of a round cut short";
  }
}

}  // namespace
