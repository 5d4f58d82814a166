// chunk_digest.cpp: handing chunks over to the digest's thread.
#include "manage/chunk_digest.h"

#include <new>
#include <system_error>

namespace {

// A large file's chunk: some 670 KB, so that the thread wakes once for
// 2048 records.
constexpr int32_t kLargeChunkRecords = 2048;
// A small file's chunk: the records the reader takes at a time anyway.
constexpr int32_t kSmallChunkRecords = 32;

}  // namespace

ChunkDigest::ChunkDigest(FileDigest *digest, bool large)
    : digest_(digest),
      chunk_records_(large ? kLargeChunkRecords : kSmallChunkRecords),
      chunks_(new (std::nothrow) var_info[static_cast<size_t>(chunk_records_) * kChunks]) {
  if (chunks_ == nullptr || !large) return;
  try {
    thread_ = std::thread(&ChunkDigest::Run, this);
  } catch (const std::system_error &) {
    // No thread to be had: each chunk is digested as it is handed over.
  }
}

ChunkDigest::~ChunkDigest() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = true;
  }
  handed_over_.notify_one();
  if (thread_.joinable()) thread_.join();
}

var_info *ChunkDigest::Next() {
  std::unique_lock<std::mutex> hold(mutex_);
  digested_.wait(hold, [this] { return handed_ - done_ < kChunks; });
  return &chunks_[static_cast<size_t>(handed_ % kChunks) * chunk_records_];
}

void ChunkDigest::Hand(size_t bytes) {
  if (!thread_.joinable()) {
    digest_->Add(&chunks_[static_cast<size_t>(handed_ % kChunks) * chunk_records_], bytes);
    ++handed_;
    ++done_;
    return;
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    bytes_[handed_ % kChunks] = bytes;
    ++handed_;
  }
  handed_over_.notify_one();
}

void ChunkDigest::Finish() {
  std::unique_lock<std::mutex> hold(mutex_);
  digested_.wait(hold, [this] { return done_ == handed_; });
}

// The chunk is digested outside the lock: the reader only fills chunks
// already digested, and reads this one, so both may touch it at once.
void ChunkDigest::Run() {
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    handed_over_.wait(hold, [this] { return stop_ || done_ < handed_; });
    if (stop_) return;
    const size_t slot = static_cast<size_t>(done_ % kChunks);
    const size_t bytes = bytes_[slot];
    hold.unlock();
    digest_->Add(&chunks_[slot * chunk_records_], bytes);
    hold.lock();
    ++done_;
    digested_.notify_one();
  }
}
