// chunk_digest.h: the buffers the reader takes the variable file's records
// into, and the journal's digest of them taken on a thread of its own.
//
// Every byte of the file goes into the journal's digest (journal/journal.h):
// one serial chain of multiplications, some 55 ms for 10^6 records, as long
// as all the rest of reading the bytes. The reader fills a chunk with
// records, hands it over, and enters its records while the digest's thread
// takes in the chunk's bytes; neither writes a chunk once it is handed
// over, and the reader fills it again only once it is digested, so a few
// chunks suffice however large the file. For a small file no thread is
// started: a chunk is digested as it is handed over.
#ifndef VAR_MANAGE_CHUNK_DIGEST_H_
#define VAR_MANAGE_CHUNK_DIGEST_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "journal/journal_format.h"
#include "var.h"

class ChunkDigest {
 public:
  // Chunks for a file's records, digested on a thread of their own for a
  // large file; the digest has taken in the bytes before them and takes in
  // every byte handed over, in order.
  ChunkDigest(FileDigest *digest, bool large);
  // Stops the thread, digested or not, and waits for it.
  ~ChunkDigest();
  ChunkDigest(const ChunkDigest &) = delete;
  ChunkDigest &operator=(const ChunkDigest &) = delete;

  // False when there was no memory for the chunks.
  bool usable() const { return chunks_ != nullptr; }
  // Records a chunk holds.
  int32_t chunk_records() const { return chunk_records_; }
  // The next chunk to fill; waits while every chunk is still to be
  // digested.
  var_info *Next();
  // The chunk Next gave holds this many bytes for the digest, from its
  // start; from now on it is only read.
  void Hand(size_t bytes);
  // Waits until every chunk handed over is digested.
  void Finish();

 private:
  static constexpr int32_t kChunks = 4;

  void Run();

  FileDigest *const digest_;
  const int32_t chunk_records_;
  const std::unique_ptr<var_info[]> chunks_;
  std::mutex mutex_;
  std::condition_variable handed_over_;  // a chunk was handed over, or stopping
  std::condition_variable digested_;     // a chunk was digested
  size_t bytes_[kChunks] = {};           // of each chunk handed over
  uint64_t handed_ = 0;                  // chunks handed over; guarded by mutex_
  uint64_t done_ = 0;                    // chunks digested; guarded by mutex_
  bool stop_ = false;                    // guarded by mutex_
  std::thread thread_;
};

#endif  // VAR_MANAGE_CHUNK_DIGEST_H_
