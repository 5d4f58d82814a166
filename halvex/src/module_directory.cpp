/*
 * module_directory.cpp: finds the file that holds halvex's code.
 *
 * dladdr1 on one of our own functions names the module. The main program's
 * entry carries no usable name (the loader leaves it empty, and argv[0] may
 * be relative or a bare command name), so for it the kernel's link to the
 * running executable is read instead.
 */
#include "module_directory.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>

namespace halvex {
namespace {

constexpr char kExecutableLink[] = "/proc/self/exe";

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink(kExecutableLink, buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<size_t>(length));
}

std::string ModulePath() {
  Dl_info info;
  link_map *module = nullptr;
  void *self = reinterpret_cast<void *>(&ModuleDirectory);
  if (dladdr1(self, &info, reinterpret_cast<void **>(&module), RTLD_DL_LINKMAP) == 0 ||
      module == nullptr) {
    return std::string();
  }
  if (module->l_name == nullptr || module->l_name[0] == '\0') return ExecutablePath();
  return std::string(module->l_name);
}

}  // namespace

std::string ModuleDirectory() {
  const std::string path = ModulePath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

}  // namespace halvex
