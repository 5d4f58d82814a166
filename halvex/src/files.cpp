/*
 * files.cpp: the C entry points that make and release file objects.
 *
 * The object is a halvex::PosixFile seen through the abstract sys_file; only
 * CreateFiles makes one, so ReleaseFiles may take it back as a PosixFile.
 */
#include <memory>
#include <new>

#include "halvex.h"
#include "posix_file.h"

extern "C" {

int32_t CreateFiles(sys_file **file) noexcept {
  if (file == nullptr || *file != nullptr) return -1;
  *file = new (std::nothrow) halvex::PosixFile();
  return *file == nullptr ? -1 : 0;
}

// A release that throws (memory running out while it names the temporary
// file) counts as a failed save: the object is still freed.
int32_t ReleaseFiles(sys_file **file) noexcept {
  if (file == nullptr || *file == nullptr) return -1;
  std::unique_ptr<halvex::PosixFile> posix_file(static_cast<halvex::PosixFile *>(*file));
  *file = nullptr;
  try {
    return posix_file->Release();
  } catch (...) {
    return -1;
  }
}

int32_t AbandonFiles(sys_file **file) noexcept {
  if (file == nullptr || *file == nullptr) return -1;
  std::unique_ptr<halvex::PosixFile> posix_file(static_cast<halvex::PosixFile *>(*file));
  *file = nullptr;
  try {
    posix_file->Abandon();
  } catch (...) {
    // Nothing was put in place either way.
  }
  return 0;
}

}  // extern "C"
