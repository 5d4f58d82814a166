// workspace.cpp: enter the benchmark's directory, point the endpoint there.
#include "workspace.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace bench {
namespace {

// Moves the whole process into a benchmark directory and points QUILLO_ENDPOINT at a socket file
// there; the destructor steps out again and deletes the directory only if it was made here.
constexpr const char kTemporaryPattern[] = "/tmp/var-bench-XXXXXX";

}  // namespace

Workspace::Workspace(const std::string &directory) : directory_(directory) {
  if (directory_.empty()) {
    std::string pattern = kTemporaryPattern;
    if (mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    temporary_ = true;
  }
  std::error_code error;
  std::filesystem::create_directories(directory_, error);
  // Made absolute before the move, because a relative path would afterwards name another place,
  // both for the endpoint and for the removal.
  directory_ = std::filesystem::absolute(directory_, error).string();
  std::filesystem::current_path(directory_, error);
  if (error) return;
  const std::string endpoint = "ipc://" + directory_ + "/quillo.ipc";
  setenv("QUILLO_ENDPOINT", endpoint.c_str(), 1);
  ready_ = true;
}

Workspace::~Workspace() {
  std::error_code error;
  std::filesystem::current_path("/", error);
  if (temporary_) std::filesystem::remove_all(directory_, error);
}

}  // namespace bench
