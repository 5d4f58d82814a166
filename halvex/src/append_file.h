/*
 * append_file.h: a file that only grows at its end, for a journal, and the
 * power-cut test mode that watches every such file.
 *
 * In the test mode (HALVEX_POWER_CUT, see halvex.h) each file remembers how
 * many of its bytes were on disk at its last sync. At the chosen operation
 * the layer cuts every open append file back to that length, keeping a
 * random part of what was written since as a torn tail would, and ends the
 * process at once, as a power cut would.
 */
#ifndef HALVEX_SRC_APPEND_FILE_H
#define HALVEX_SRC_APPEND_FILE_H

#include <mutex>

#include "file_descriptor.h"
#include "halvex.h"

namespace halvex {

class AppendFile final : public sys_append_file {
 public:
  explicit AppendFile(FileDescriptor fd, int64_t size);
  ~AppendFile();
  AppendFile(const AppendFile &) = delete;
  AppendFile &operator=(const AppendFile &) = delete;

  int64_t size() override;
  int32_t read_at(int64_t offset, void *buffer, int32_t length) override;
  int32_t append(const void *buffer, int32_t length) override;
  int32_t sync() override;

  // The power cut: back to what the last sync put on disk, and some of the
  // rest. Called with the cut's lock held.
  void CutBack(uint64_t random);

 private:
  FileDescriptor fd_;
  // Guards the lengths; the writes themselves come from one writer.
  std::mutex lengths_;
  int64_t size_;
  int64_t synced_;
};

}  // namespace halvex

#endif  // HALVEX_SRC_APPEND_FILE_H
