/*
 * halvex_file.h: one halvex file object for one read or one save, owned
 * for its whole life by one scope.
 *
 * The owner ends the object's work in one of two ways: Commit() puts a
 * save's new file in place (flush, rename) and answers whether it is there;
 * Abandon(), or leaving the scope without Commit(), drops the object and
 * puts nothing in place, so that an early return never installs a file
 * written half-way. For a read both simply close.
 */
#ifndef HALVEX_FILE_H
#define HALVEX_FILE_H

#include <stdint.h>

#include "halvex.h"

namespace halvex {

class FileObject {
 public:
  FileObject() {
    if (CreateFiles(&file_) != 0) file_ = nullptr;
  }
  ~FileObject() { Abandon(); }

  FileObject(const FileObject &) = delete;
  FileObject &operator=(const FileObject &) = delete;

  // False when no object could be made; then every Commit() fails.
  explicit operator bool() const { return file_ != nullptr; }
  sys_file *operator->() const { return file_; }
  sys_file *get() const { return file_; }

  // 0 when the work succeeded (for a save: the new file whole and in
  // place), non-zero otherwise, also without an object or after the
  // object's work has ended.
  int32_t Commit() { return file_ != nullptr ? ReleaseFiles(&file_) : -1; }

  // Ends the object's work without putting anything in place. Doing it
  // again does nothing.
  void Abandon() {
    if (file_ != nullptr) AbandonFiles(&file_);
  }

 private:
  sys_file *file_ = nullptr;
};

}  // namespace halvex

#endif  // HALVEX_FILE_H
