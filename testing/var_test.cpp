// var_test.cpp: the shared test fixture and helpers.
#include "testing/var_test.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "quillo.h"
#include "testing/doubles/scripted_remote.h"

namespace {

// Gives the tests typed access to the test doubles and builds the records and file bytes they feed
// to the library. Each wrapper loads its double by file name, looks its hooks up by name at every
// call, and frees the library when destroyed. The recorded or scripted state lives in the double,
// not in the wrapper, so a wrapper holds nothing but the library handle. The lookup path must be
// set before a wrapper is made, which is why the fixture's constructor sets it. A missing double
// or hook throws.
template <typename Function>
Function Hook(sys_library library, const char *name) {
  void *address = sys_GetProcAddress(library, name);
  if (address == nullptr) throw std::runtime_error(std::string("test double lacks ") + name);
  return reinterpret_cast<Function>(address);
}

// Throws instead of handing back SYS_NO_LIBRARY, so a wrapper that finished its constructor has a
// library for its hooks and for its destructor to free.
sys_library LoadDouble(const char *file_name) {
  sys_library library = sys_LoadLibrary(file_name);
  if (library == SYS_NO_LIBRARY)
    throw std::runtime_error(std::string("no test double ") + file_name);
  return library;
}

}  // namespace

std::string LogDoubleDir() { return VAR_TEST_DOUBLES_DIR "/log"; }
std::string ConfigDoubleDir() { return VAR_TEST_DOUBLES_DIR "/config"; }
std::string GetOnlyConfigDoubleDir() { return VAR_TEST_DOUBLES_DIR "/config-get-only"; }
std::string RemoteDoubleDir() { return VAR_TEST_DOUBLES_DIR "/remote"; }

var_info MakeRecord(const std::string &name, const std::string &desc, const std::string &initval,
                    int32_t persist) {
  var_info record = {};
  // A text that fills its field or is longer is cut without an ending zero, which lets a test hand
  // over an unterminated field. A shorter text is ended by the zeros the record starts with.
  memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
  memcpy(record.desc, desc.data(), std::min(desc.size(), sizeof record.desc));
  memcpy(record.initval, initval.data(), std::min(initval.size(), sizeof record.initval));
  record.persist = persist;
  return record;
}

bool FileExists(const std::string &path) { return std::filesystem::exists(path); }

VarFileBuilder &VarFileBuilder::Int(int32_t value) {
  // The four bytes go in as they lie in memory, in the machine's own byte order and with no
  // separator, so the order of the calls is the layout of the file.
  bytes_.append(reinterpret_cast<const char *>(&value), sizeof value);
  return *this;
}

VarFileBuilder &VarFileBuilder::Record(const var_info &record) {
  bytes_.append(reinterpret_cast<const char *>(&record), sizeof record);
  return *this;
}

VarFileBuilder &VarFileBuilder::Record(int32_t id, const std::string &name,
                                       const std::string &initval, int32_t persist) {
  var_info record = MakeRecord(name, "", initval, persist);
  // MakeRecord leaves the id at 0, so it is set here before the whole struct is appended.
  record.id = id;
  return Record(record);
}

RecordingLog::RecordingLog() : library_(LoadDouble("lumbra.dll")) {}
RecordingLog::~RecordingLog() { sys_FreeLibrary(library_); }

std::vector<std::string> RecordingLog::Texts() const {
  const int count = Hook<int (*)()>(library_, "recorded_count")();
  const auto text = Hook<const char *(*)(int)>(library_, "recorded_text");
  std::vector<std::string> texts;
  // Copies each text, so the result does not depend on what the double does with its messages
  // later, Clear included.
  for (int i = 0; i < count; ++i) texts.emplace_back(text(i));
  return texts;
}

std::vector<int> RecordingLog::Levels() const {
  const int count = Hook<int (*)()>(library_, "recorded_count")();
  const auto level = Hook<int (*)(int)>(library_, "recorded_level");
  std::vector<int> levels;
  for (int i = 0; i < count; ++i) levels.push_back(level(i));
  return levels;
}

bool RecordingLog::Has(int level, const std::string &text) const {
  // The texts are fetched before the levels, and the two are paired by index. A message recorded
  // between the two calls only makes the levels longer, so levels[i] stays in range; a Clear in
  // between would break that.
  const std::vector<std::string> texts = Texts();
  const std::vector<int> levels = Levels();
  for (size_t i = 0; i < texts.size(); ++i)
    if (levels[i] == level && texts[i] == text) return true;
  return false;
}

int RecordingLog::Blocks() const { return Hook<int (*)()>(library_, "recorded_blocks")(); }

void RecordingLog::Clear() const { Hook<void (*)()>(library_, "recorded_clear")(); }

PresetConfig::PresetConfig() : library_(LoadDouble("ardeno.dll")) {}
PresetConfig::~PresetConfig() { sys_FreeLibrary(library_); }

void PresetConfig::Preset(const char *section, const char *key, const char *value) const {
  Hook<void (*)(const char *, const char *, const char *)>(library_, "preset_sys_cfg")(section, key,
                                                                                       value);
}

std::string PresetConfig::Get(const char *section, const char *key) const {
  const char *value =
      Hook<const char *(*)(const char *, const char *)>(library_, "get_sys_cfg")(section, key);
  // A null answer becomes an empty string, so a missing key and a key with an empty value look the
  // same to the caller.
  return value != nullptr ? value : "";
}

int PresetConfig::ModifyCalls() const { return Hook<int (*)()>(library_, "preset_modify_calls")(); }

int32_t ScriptedRemote::Item::AsInt() const {
  int32_t value = 0;
  // Any size other than four bytes gives 0, the same as a real 0, so a test that must tell them
  // apart has to look at bytes. The copy avoids reading an int through a pointer that may not be
  // aligned.
  if (bytes.size() == sizeof value) memcpy(&value, bytes.data(), sizeof value);
  return value;
}

ScriptedRemote::ScriptedRemote() : library_(LoadDouble("quillo.dll")) {
  // Clears what earlier use of the double may have left in it, so items must be added after this
  // object is made.
  Hook<script_reset_fn>(library_, "script_reset")();
}
ScriptedRemote::~ScriptedRemote() { sys_FreeLibrary(library_); }

ScriptedRemote &ScriptedRemote::Param(int32_t value) {
  // Sent as a param of exactly four bytes, so only a four-byte slot will take it.
  Hook<script_param_fn>(library_, "script_param")(&value, sizeof value);
  return *this;
}

ScriptedRemote &ScriptedRemote::Param(const std::string &bytes) {
  // The length goes along with the data, so zero bytes inside the string are kept.
  Hook<script_param_fn>(library_, "script_param")(bytes.data(), static_cast<int>(bytes.size()));
  return *this;
}

ScriptedRemote &ScriptedRemote::Block(const std::string &text) {
  std::string block(QUILLO_TEXT_MAX, '\0');
  // Both lengths are the smaller of the text and the block, so the block never changes size: "abc"
  // replaces three zeros with three characters. A text of QUILLO_TEXT_MAX characters or more fills
  // the block and leaves no ending zero.
  block.replace(0, std::min(text.size(), block.size()), text.substr(0, block.size()));
  return Param(block);
}

ScriptedRemote &ScriptedRemote::String(const std::string &text) {
  // Passed as a C string, so a text with a zero byte inside ends there.
  Hook<script_string_fn>(library_, "script_string")(text.c_str());
  return *this;
}

int ScriptedRemote::Call(const char *procedure) {
  return Hook<script_call_fn>(library_, "script_call")(procedure);
}

std::vector<ScriptedRemote::Item> ScriptedRemote::Reply() const {
  const int count = Hook<script_count_fn>(library_, "script_reply_count")();
  const auto kind = Hook<script_index_fn>(library_, "script_reply_kind");
  const auto length = Hook<script_index_fn>(library_, "script_reply_length");
  const auto data = Hook<script_data_fn>(library_, "script_reply_data");
  std::vector<Item> items;
  for (int i = 0; i < count; ++i)
    items.push_back(
        {static_cast<char>(kind(i)), std::string(static_cast<const char *>(data(i)), length(i))});
  return items;
}

std::vector<std::string> ScriptedRemote::Registered() const {
  const int count = Hook<script_count_fn>(library_, "script_registered_count")();
  const auto name = Hook<script_name_fn>(library_, "script_registered_name");
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.emplace_back(name(i));
  return names;
}

std::vector<std::string> ScriptedRemote::RegisteredReading() const {
  const int count = Hook<script_count_fn>(library_, "script_registered_count")();
  const auto name = Hook<script_name_fn>(library_, "script_registered_name");
  const auto kind = Hook<script_index_fn>(library_, "script_registered_kind");
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    if (kind(i) == QUILLO_READS) names.emplace_back(name(i));
  }
  return names;
}

int ScriptedRemote::StopCount() const {
  return Hook<script_count_fn>(library_, "script_stop_count")();
}

void ScriptedRemote::OnRegister(void (*hook)(void *, int), void *context) const {
  Hook<script_on_register_fn>(library_, "script_on_register")(hook, context);
}

void VarTest::UseLibraries(const std::vector<std::string> &dirs) {
  std::string joined;
  // The colon is added only once something has been joined, so {"a", "b"} gives "a:b". An empty
  // list sets the variable to an empty string rather than removing it.
  for (const std::string &dir : dirs) joined += (joined.empty() ? "" : ":") + dir;
  setenv("HALVEX_LIBRARY_PATH", joined.c_str(), 1);
}

VarTest::VarTest() { UseLibraries({LogDoubleDir(), ConfigDoubleDir(), RemoteDoubleDir()}); }

void VarTest::SetUp() {
  // Remembered so that TearDown can go back, since the working directory belongs to the whole
  // process and not to one test.
  previous_dir_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
}

void VarTest::TearDown() {
  // Comes before the directory change, so a relative path still used while shutting down means the
  // test's own directory. The process then leaves that directory before the TempDir member removes
  // it.
  var_deinit();
  std::filesystem::current_path(previous_dir_);
}
