// lifecycle.cpp: var_init, var_start, var_deinit, var_save, var_load and
// var_file_path.
//
// Loading the shared library starts nothing and unloading it saves nothing:
// the host brings the library up with var_init or var_start and down with
// var_deinit, while no other call of its own runs. The running library is
// one object (library.h) whose parts stop in the reverse order of their
// start.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "frame/library.h"
#include "frame/library_state.h"
#include "frame/start_options.h"
#include "manage/var_manage.h"
#include "platform/portable_path.h"
#include "var.h"

namespace {

// Set and cleared only by var_init, var_start and var_deinit.
std::unique_ptr<Library> library;

int32_t StartWith(const var_options &options, char *problem, int32_t problem_size) {
  if (IsInitialised()) return VAR_OK;
  int32_t result = VAR_OK;
  std::string reason;
  library = Library::Start(options, &result, &reason);
  if (problem != nullptr && problem_size > 0) {
    const size_t room = static_cast<size_t>(problem_size) - 1;
    const size_t length = std::min(reason.size(), room);
    memcpy(problem, reason.data(), length);
    problem[length] = '\0';
  }
  return result;
}

}  // namespace

int32_t var_init(void) {
  StartWith(var_options{}, nullptr, 0);
  return VAR_OK;
}

int32_t var_start(const var_options *options, char *problem, int32_t problem_size) {
  var_options chosen;
  try {
    if (options != nullptr) chosen = *options;
  } catch (const std::bad_alloc &) {
    return VAR_ERR_PARAM;
  }
  chosen.lock_directory = true;
  chosen.require_serving = true;
  return StartWith(chosen, problem, problem_size);
}

// The save inside the registry's destruction still reaches the log.
int32_t var_deinit(void) {
  if (!MarkDeinitialised()) return VAR_OK;
  library.reset();
  return VAR_OK;
}

int32_t var_save(void) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return CVarManage::Instance()->SaveIfDirty();
}

int32_t var_load(const char *path) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  return CVarManage::Instance()->SetPath(path);
}

int32_t var_page_port(void) { return ServedPagePort(); }

int32_t var_file_path(char *buffer, int32_t size) {
  if (!IsInitialised()) return VAR_ERR_NOT_INIT;
  char stored[VAR_TEXT_SIZE];
  CVarManage::Instance()->CopyPath(stored);
  const std::string path = PortablePath(stored);
  if (buffer == nullptr || size <= 0 || path.size() >= static_cast<size_t>(size))
    return VAR_ERR_PARAM;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return VAR_OK;
}
