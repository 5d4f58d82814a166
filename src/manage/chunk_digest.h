// chunk_digest.h: the room a start-up reads the variable file's records
// into, and the journal's digest of their bytes as they lie there.
//
// The journal names the variable file by a digest of its bytes
// (journal/journal_format.h), one serial chain of multiplications over
// every word. The reader reads a chunk of records, enters them and hands
// the chunk over, and its bytes are digested at once, while they are still
// in the cache. On the reader's own core the chain costs
// little: it runs while the reader waits for memory. A thread of its own
// for the digest was tried and cost more CPU in all, for no gain in time:
// on two cores the other one is busy with the log's writer and with
// bringing memory into use.
#ifndef VAR_MANAGE_CHUNK_DIGEST_H_
#define VAR_MANAGE_CHUNK_DIGEST_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "journal/journal_format.h"
#include "var.h"

class ChunkDigest {
 public:
  // The digest has taken in the bytes before the records, and takes in
  // every byte handed over, in order.
  explicit ChunkDigest(FileDigest *digest);
  ChunkDigest(const ChunkDigest &) = delete;
  ChunkDigest &operator=(const ChunkDigest &) = delete;

  // False when there was no memory for the chunk.
  bool usable() const { return chunk_ != nullptr; }
  // Records the chunk holds: the records the reader takes at a time.
  static constexpr int32_t chunk_records() { return kChunkRecords; }
  // The chunk to fill.
  var_info *chunk() const { return chunk_.get(); }
  // The chunk holds this many bytes for the digest, from its start.
  void Hand(size_t bytes) { digest_->Add(chunk_.get(), bytes); }

 private:
  static constexpr int32_t kChunkRecords = 32;

  FileDigest *const digest_;
  const std::unique_ptr<var_info[]> chunk_;
};

#endif  // VAR_MANAGE_CHUNK_DIGEST_H_
