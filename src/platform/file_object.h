// file_object.h: owns one halvex file object for one read or one save.
//
// The object is released when the owner goes out of scope; a save calls
// Release() itself, because only the release tells whether the new file was
// flushed and renamed into place.
#ifndef VAR_PLATFORM_FILE_OBJECT_H_
#define VAR_PLATFORM_FILE_OBJECT_H_

#include <cstdint>

#include "halvex.h"

class FileObject {
 public:
  FileObject() {
    if (CreateFiles(&file_) != 0) file_ = nullptr;
  }
  ~FileObject() { Release(); }

  FileObject(const FileObject &) = delete;
  FileObject &operator=(const FileObject &) = delete;

  explicit operator bool() const { return file_ != nullptr; }
  sys_file *operator->() const { return file_; }

  // 0 when the file was closed cleanly (for a save: written whole and in
  // place). Releasing twice does nothing the second time.
  int32_t Release() { return file_ != nullptr ? ReleaseFiles(&file_) : 0; }

 private:
  sys_file *file_ = nullptr;
};

#endif  // VAR_PLATFORM_FILE_OBJECT_H_
