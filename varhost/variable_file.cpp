// variable_file.cpp: see variable_file.h.
#include "variable_file.h"

#include <algorithm>
#include <filesystem>

namespace varhost {
namespace {

constexpr char kConfigLibrary[] = "ardeno.dll";
constexpr char kGetFunction[] = "get_sys_cfg";
constexpr char kSection[] = "var";
constexpr char kKey[] = "path";
constexpr char kDefaultRelativePath[] = "/data/var.dat";
constexpr char kCurrentDirectory[] = ".";

using GetFunction = const char *(*)(const char *, const char *);

// libvar's file object maps every '\' of a path to '/'.
std::string PlatformPath(std::string path) {
  // Without this, where only '/' separates directories, parent_path() would take "data\var.dat"
  // for a bare file name and Directory() would answer ".".
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

}  // namespace

VariableFile::VariableFile() : config_(sys_LoadLibrary(kConfigLibrary)) {
  auto get = reinterpret_cast<GetFunction>(sys_GetProcAddress(config_, kGetFunction));
  const char *configured = get != nullptr ? get(kSection, kKey) : nullptr;
  // Only a null answer selects the default; an empty string counts as configured and leaves path_
  // empty.
  if (configured != nullptr) {
    // The by-value parameter copies the text, so path_ doesn't depend on the library's buffer.
    path_ = PlatformPath(configured);
    return;
  }
  char current[SYS_PATH_SIZE];
  sys_GetCurrentPath(current);
  path_ = std::string(current) + kDefaultRelativePath;
}

VariableFile::~VariableFile() {
  if (config_ != SYS_NO_LIBRARY) sys_FreeLibrary(config_);
}

std::string VariableFile::Directory() const {
  const std::string parent = std::filesystem::path(path_).parent_path().string();
  // "/srv/data/var.dat" gives "/srv/data"; "var.dat" has an empty parent and gives ".".
  return parent.empty() ? kCurrentDirectory : parent;
}

}  // namespace varhost
