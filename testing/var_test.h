// var_test.h: what libvar's tests share: a fixture that runs each test in a
// fresh working directory with the test doubles of the companion libraries,
// typed access to the doubles' hooks, and builders for records and variable
// files.
#ifndef TESTING_VAR_TEST_H_
#define TESTING_VAR_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "halvex.h"
#include "testing/file_bytes.h"
#include "testing/temp_dir.h"
#include "var.h"

// Directories of the doubles, for HALVEX_LIBRARY_PATH.
std::string LogDoubleDir();
std::string ConfigDoubleDir();
std::string GetOnlyConfigDoubleDir();
std::string RemoteDoubleDir();

// A record as a host would fill it.
var_info MakeRecord(const std::string &name, const std::string &desc = "",
                    const std::string &initval = "", int32_t persist = 0);

bool FileExists(const std::string &path);

// Builds the bytes of a variable file.
class VarFileBuilder {
 public:
  VarFileBuilder &Int(int32_t value);
  VarFileBuilder &Record(const var_info &record);
  VarFileBuilder &Record(int32_t id, const std::string &name, const std::string &initval,
                         int32_t persist = 0);
  const std::string &bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The recording log double, as loaded by libvar.
class RecordingLog {
 public:
  RecordingLog();
  ~RecordingLog();
  std::vector<std::string> Texts() const;
  std::vector<int> Levels() const;
  bool Has(int level, const std::string &text) const;
  // How many blocks of messages (traces_many) were among them.
  int Blocks() const;
  void Clear() const;

 private:
  sys_library library_;
};

// The preset configuration double.
class PresetConfig {
 public:
  PresetConfig();
  ~PresetConfig();
  void Preset(const char *section, const char *key, const char *value) const;
  std::string Get(const char *section, const char *key) const;  // "" when none
  int ModifyCalls() const;

 private:
  sys_library library_;
};

// The scripted remote-call double.
class ScriptedRemote {
 public:
  struct Item {
    char kind;  // 'P' or 'S'
    std::string bytes;
    int32_t AsInt() const;
  };

  ScriptedRemote();
  ~ScriptedRemote();
  ScriptedRemote &Param(int32_t value);
  ScriptedRemote &Param(const std::string &bytes);
  ScriptedRemote &Block(const std::string &text);  // a zero-filled 256-byte block
  ScriptedRemote &String(const std::string &text);
  // Runs the procedure on the request built so far; the next items make a
  // new request.
  int Call(const char *procedure);
  std::vector<Item> Reply() const;
  std::vector<std::string> Registered() const;
  // The procedures registered as only reading (QUILLO_READS), in their order.
  std::vector<std::string> RegisteredReading() const;
  // How often quillo_stop was called since the library was loaded.
  int StopCount() const;
  // Calls hook(context, n) after the n-th registration, on the registering
  // thread; cleared when a new ScriptedRemote is made.
  void OnRegister(void (*hook)(void *context, int registered), void *context) const;

 private:
  sys_library library_;
};

// Each test runs in a new temporary working directory, with
// HALVEX_LIBRARY_PATH naming the doubles given (all three by default), and
// ends with var_deinit.
class VarTest : public ::testing::Test {
 protected:
  // The library lookup is set here rather than in SetUp, so that members of
  // a derived fixture can load the doubles.
  VarTest();
  void SetUp() override;
  void TearDown() override;

  // Points the library lookup at these directories (colon-joined).
  static void UseLibraries(const std::vector<std::string> &dirs);
  // The default variable file in the working directory.
  std::string DefaultFile() const { return dir_ / "data/var.dat"; }
  const std::string &dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string previous_dir_;
};

#endif  // TESTING_VAR_TEST_H_
