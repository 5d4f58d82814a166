// var_file.cpp: fuzzes the variable file reader through the public API.
//
// Each input is written as data/var.dat in a scratch working directory;
// var_init reads it, every variable it admitted is read back by id, by name
// and through its handle, and var_deinit saves and ends. No companion
// library is found (the search path names an empty directory), so the file
// is the default one and nothing is served.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "var.h"

namespace {

constexpr char kVarFile[] = "data/var.dat";

void EnterScratchDirectory() {
  static bool entered = false;
  if (entered) return;
  char pattern[] = "/tmp/var-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) abort();
  std::filesystem::create_directories("data");
  std::filesystem::create_directories("no-libraries");
  setenv("HALVEX_LIBRARY_PATH", (std::string(pattern) + "/no-libraries").c_str(), 1);
  entered = true;
}

void WriteVarFile(const uint8_t *data, size_t size) {
  FILE *file = std::fopen(kVarFile, "wb");
  if (file == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
  std::fclose(file);
}

void ReadEverything() {
  const int32_t count = get_var_list(nullptr);
  std::vector<var_info> records(static_cast<size_t>(count > 0 ? count : 0));
  if (count > 0 && get_var_list(records.data()) != count) abort();
  char text[VAR_TEXT_SIZE];
  for (const var_info &record : records) {
    var_info info;
    if (get_var_info(record.id, &info) != VAR_OK) abort();
    getd_var(record.id, text);
    get_var(info.name, text);
    get_double_var(info.name);
    if (ipvar *handle = get_ipvar(record.id)) {
      ipvar_gets(handle, text);
      ipvar_type(handle);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  EnterScratchDirectory();
  WriteVarFile(data, size);
  var_init();
  ReadEverything();
  var_deinit();  // saves what the read made dirty
  return 0;
}
