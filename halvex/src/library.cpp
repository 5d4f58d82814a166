/*
 * library.cpp: loading shared libraries by their portable names.
 *
 * Callers name a library "NAME.dll"; on this platform that is the file
 * libNAME.so. A bare name is looked for, first hit wins, in each directory
 * of HALVEX_LIBRARY_PATH (read at each call, so a host may change it before
 * loading its companions; read with secure_getenv, so that whoever starts a
 * setuid or otherwise privileged program cannot choose the code it runs),
 * then in the directory of the module that holds
 * this code, then by the dynamic loader's own search. A candidate that
 * exists but fails to load (a missing dependency, an unresolved symbol) is
 * passed over for the next one: a broken copy early in the path must not
 * hide a good one further on. A name with a '/' is a path already and is
 * loaded as it stands, without a search.
 *
 * A handle is dlopen's pointer carried as an integer; SYS_NO_LIBRARY, which
 * no dlopen answer can equal, means "not loaded".
 */
#include <dlfcn.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "halvex.h"
#include "module_directory.h"

namespace {

constexpr std::string_view kPortableSuffix = ".dll";
constexpr std::string_view kPrefix = "lib";
constexpr std::string_view kSuffix = ".so";
constexpr char kSearchPathVariable[] = "HALVEX_LIBRARY_PATH";
constexpr char kPathListSeparator = ':';
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;

// "dir/NAME.dll" -> "dir/libNAME.so"; any other name is kept as given.
// Empty when nothing nameable is left (an empty name or a bare ".dll").
std::string PlatformFileName(std::string_view name) {
  if (!name.ends_with(kPortableSuffix)) return std::string(name);
  const size_t base = name.rfind('/') + 1;  // npos + 1 == 0
  const std::string_view dir = name.substr(0, base);
  const std::string_view stem = name.substr(base, name.size() - base - kPortableSuffix.size());
  if (stem.empty()) return std::string();
  std::string file(dir);
  file.append(kPrefix).append(stem).append(kSuffix);
  return file;
}

sys_library AsHandle(void *opened) {
  return opened == nullptr ? SYS_NO_LIBRARY : reinterpret_cast<sys_library>(opened);
}

sys_library TryDirectory(std::string_view dir, const std::string &file) {
  std::string candidate(dir);
  if (!candidate.ends_with('/')) candidate.push_back('/');
  candidate.append(file);
  return AsHandle(dlopen(candidate.c_str(), kOpenFlags));
}

sys_library TrySearchPath(const std::string &file) {
  const char *list = secure_getenv(kSearchPathVariable);
  if (list == nullptr) return SYS_NO_LIBRARY;
  std::string_view rest(list);
  while (!rest.empty()) {
    const size_t end = rest.find(kPathListSeparator);
    const std::string_view dir = rest.substr(0, end);
    if (!dir.empty()) {
      const sys_library found = TryDirectory(dir, file);
      if (found != SYS_NO_LIBRARY) return found;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return SYS_NO_LIBRARY;
}

sys_library TryBesideHalvex(const std::string &file) {
  const std::string dir = halvex::ModuleDirectory();
  if (dir.empty()) return SYS_NO_LIBRARY;
  return TryDirectory(dir, file);
}

}  // namespace

extern "C" {

sys_library sys_LoadLibrary(const char *file_name) noexcept try {
  if (file_name == nullptr) return SYS_NO_LIBRARY;
  const std::string file = PlatformFileName(file_name);
  if (file.empty()) return SYS_NO_LIBRARY;
  if (file.find('/') != std::string::npos) {
    return AsHandle(dlopen(file.c_str(), kOpenFlags));
  }
  sys_library found = TrySearchPath(file);
  if (found == SYS_NO_LIBRARY) found = TryBesideHalvex(file);
  if (found == SYS_NO_LIBRARY) found = AsHandle(dlopen(file.c_str(), kOpenFlags));
  return found;
} catch (...) {  // memory for the candidate names ran out
  return SYS_NO_LIBRARY;
}

void *sys_GetProcAddress(sys_library library, const char *name) noexcept {
  if (library == SYS_NO_LIBRARY || library == 0 || name == nullptr) return nullptr;
  return dlsym(reinterpret_cast<void *>(library), name);
}

int32_t sys_FreeLibrary(sys_library library) noexcept {
  if (library == SYS_NO_LIBRARY || library == 0) return -1;
  return dlclose(reinterpret_cast<void *>(library)) == 0 ? 0 : -1;
}

}  // extern "C"
