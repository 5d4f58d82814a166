/*
 * file_object.h: one halvex file object, released on every path.
 *
 * Release() ends the object's work and answers whether it succeeded (for a
 * save: whether the new file is in place); an object dropped without it is
 * released all the same, on a path that has failed already. A save must
 * not be dropped between a successful clear() and its write, since the
 * release would put the unfinished file in place; the callers here never do.
 */
#ifndef ARDENO_SRC_FILE_OBJECT_H
#define ARDENO_SRC_FILE_OBJECT_H

#include "halvex.h"

namespace ardeno {

class FileObject {
 public:
  FileObject() {
    if (CreateFiles(&file_) != 0) file_ = nullptr;
  }
  ~FileObject() {
    if (file_ != nullptr) ReleaseFiles(&file_);
  }

  FileObject(const FileObject &) = delete;
  FileObject &operator=(const FileObject &) = delete;

  // Null when no object could be made.
  sys_file *get() const { return file_; }

  // 0 on success.
  int32_t Release() { return file_ == nullptr ? -1 : ReleaseFiles(&file_); }

 private:
  sys_file *file_ = nullptr;
};

}  // namespace ardeno

#endif  // ARDENO_SRC_FILE_OBJECT_H
