/*
 * files.cpp: the C entry points that make and release file objects.
 *
 * The object is a halvex::PosixFile seen through the abstract sys_file; only
 * CreateFiles makes one, so ReleaseFiles may take it back as a PosixFile.
 */
#include <new>

#include "halvex.h"
#include "posix_file.h"

extern "C" {

int32_t CreateFiles(sys_file **file) {
  if (file == nullptr || *file != nullptr) return -1;
  *file = new (std::nothrow) halvex::PosixFile();
  return *file == nullptr ? -1 : 0;
}

int32_t ReleaseFiles(sys_file **file) {
  if (file == nullptr || *file == nullptr) return -1;
  auto *posix_file = static_cast<halvex::PosixFile *>(*file);
  *file = nullptr;
  const int32_t result = posix_file->Release();
  delete posix_file;
  return result;
}

int32_t AbandonFiles(sys_file **file) {
  if (file == nullptr || *file == nullptr) return -1;
  auto *posix_file = static_cast<halvex::PosixFile *>(*file);
  *file = nullptr;
  posix_file->Abandon();
  delete posix_file;
  return 0;
}

}  // extern "C"
