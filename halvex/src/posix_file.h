/*
 * posix_file.h: the file object behind CreateFiles / ReleaseFiles.
 *
 * One object serves one read or one save of one file:
 *
 *   open -> read*              reads the file as it is (a missing one is empty)
 *   open -> clear -> write*    writes a temporary file beside the target
 *   Release()                  for a save: flush, close, rename over the
 *                              target, flush the directory
 *   Abandon()                  for a save: remove the temporary file
 *
 * Reads and writes pass through one buffer of kTransferBufferSize bytes, so
 * that a file of many small records costs few system calls. From clear()
 * to the end of the save the object holds the target's save lock.
 *
 * The target is touched only by that last rename, so a save that fails or
 * is cut off at any earlier point leaves the old file whole. The temporary
 * name is unique per save, so two processes saving the same file never
 * write into each other's temporary; the later rename wins whole.
 *
 * An object is used by one thread at a time.
 */
#ifndef HALVEX_SRC_POSIX_FILE_H
#define HALVEX_SRC_POSIX_FILE_H

#include <memory>
#include <string>

#include "file_descriptor.h"
#include "halvex.h"

namespace halvex {

class PosixFile final : public sys_file {
 public:
  PosixFile() = default;
  ~PosixFile();

  PosixFile(const PosixFile &) = delete;
  PosixFile &operator=(const PosixFile &) = delete;

  int32_t open(const char *path, int32_t version) override;
  int32_t clear() override;
  int32_t read(void *buffer, int32_t length) override;
  int32_t write(const void *buffer, int32_t length) override;

  // Ends the object's work: a save is committed (0 only when the new file
  // is in place and flushed), a read is closed (0).
  int32_t Release();
  // Ends the object's work without putting anything in place.
  void Abandon();

 private:
  enum class State {
    kUnopened,    // no successful open yet
    kReading,     // opened; input_ is closed when the file is missing
    kSaving,      // clear() made the temporary file, every write so far whole
    kSaveFailed,  // clear() or a write failed; the save cannot succeed
    kReleased,    // Release() has run
  };

  int32_t OpenTarget();
  int32_t StartSave();
  int32_t CommitSave();
  void DiscardTemporary();
  bool MakeBuffer();
  int32_t FillBuffer();
  bool WriteOut(const char *bytes, size_t length);
  bool FlushBuffer();

  State state_ = State::kUnopened;
  std::string target_;
  std::string directory_;  // the target's directory, known from clear() on,
                           // so that committing allocates nothing
  std::string temporary_;  // empty when no temporary file exists
  FileDescriptor input_;
  FileDescriptor output_;
  FileDescriptor save_lock_;  // held from clear() to the end of the save
  // Read: bytes [buffer_begin_, buffer_end_) are read but not yet handed
  // out. Save: bytes [0, buffer_end_) are taken but not yet written.
  std::unique_ptr<char[]> buffer_;
  size_t buffer_begin_ = 0;
  size_t buffer_end_ = 0;
};

}  // namespace halvex

#endif  // HALVEX_SRC_POSIX_FILE_H
