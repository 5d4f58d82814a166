// journal_reader.cpp: see journal_reader.h.
#include "journal/journal_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "halvex_file.h"
#include "manage/messages.h"

namespace {

// Ties a journal to the variable file read before it and replays it in two passes. Read checks the
// header, then walks the records without a visitor to learn where the good ones end and whether a
// checkpoint record names the current file; a second walk hands the changes to the caller. The
// first pass has to finish before anything is applied, because the checkpoint that decides the
// starting point may come late in the journal. KeepAside copies a rejected or damaged journal to
// another name and reports it.
constexpr char kJournalSuffix[] = ".journal";
constexpr size_t kReadChunk = 64 * 1024;

inline constexpr MessageSite kJournalKept{kTraceError, 0, "Journal::Open",
                                          "var journal %s %s. it is kept as %s."};
inline constexpr MessageSite kJournalNotKept{
    kTraceError, 0, "Journal::Open", "var journal %s %s. it can't be kept aside, so it is lost."};

// Reads a journal front to back in large pieces.
class ChunkReader {
 public:
  explicit ChunkReader(sys_append_file *file) : file_(file) {}
  // The bytes [offset, offset + length), or null past the end or on error.
  const unsigned char *At(uint64_t offset, size_t length) {
    // The pointer handed out holds until the next call, which may refill the buffer. A range that
    // crosses the window's end is read anew from its own offset: with 65536 bytes held from 0, a
    // request for 8 at 65530 refills from 65530.
    if (offset < start_ || offset + length > start_ + bytes_.size()) {
      bytes_.resize(std::max(kReadChunk, length));
      const int32_t got = file_->read_at(static_cast<int64_t>(offset), bytes_.data(),
                                         static_cast<int32_t>(bytes_.size()));
      bytes_.resize(got > 0 ? static_cast<size_t>(got) : 0);
      start_ = offset;
      if (bytes_.size() < length) return nullptr;
    }
    return bytes_.data() + (offset - start_);
  }

 private:
  sys_append_file *file_;
  std::vector<unsigned char> bytes_;
  uint64_t start_ = 0;
};

// True also when nothing is left from offset on; a read error counts as not zeros, so it can't
// make damage look like a torn tail.
bool ZerosFrom(sys_append_file *file, uint64_t offset) {
  std::vector<unsigned char> chunk(kReadChunk);
  for (;;) {
    const int32_t got = file->read_at(static_cast<int64_t>(offset), chunk.data(),
                                      static_cast<int32_t>(chunk.size()));
    if (got < 0) return false;
    if (got == 0) return true;
    for (int32_t i = 0; i < got; ++i)
      if (chunk[i] != 0) return false;
    offset += static_cast<uint64_t>(got);
  }
}

}  // namespace

std::string JournalPathOf(const char *variable_path) {
  return std::string(variable_path) + kJournalSuffix;
}

// A file that can't be opened gives size 0 and the digest's starting value, which is not a default
// Checkpoint, whose digest is 0.
Checkpoint DigestOfFile(const char *path) {
  FileDigest digest;
  halvex::FileObject file;
  if (file && file->open(path, 0) == 0) {
    std::vector<unsigned char> chunk(kReadChunk);
    int32_t got;
    while ((got = file->read(chunk.data(), static_cast<int32_t>(chunk.size()))) > 0)
      digest.Add(chunk.data(), static_cast<size_t>(got));
  }
  file.Abandon();
  return digest.Finish();
}

bool ReadTail(sys_append_file *file, uint64_t offset, uint64_t length, std::string *out) {
  try {
    out->resize(length);
  } catch (const std::bad_alloc &) {
    return false;
  }
  uint64_t done = 0;
  while (done < length) {
    const size_t piece = std::min<uint64_t>(length - done, kReadChunk);
    const int32_t got = file->read_at(static_cast<int64_t>(offset + done), out->data() + done,
                                      static_cast<int32_t>(piece));
    if (got <= 0) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

ReadOutcome JournalReader::Read(const Checkpoint &current,
                                const std::function<void(const JournalRecord &)> &apply) {
  ReadOutcome outcome;
  sys_append_file *file = nullptr;
  if (OpenAppendFile(path_.c_str(), &file) != 0) return outcome;
  outcome.found = true;
  unsigned char head[kJournalHeaderSize];
  if (file->read_at(0, head, sizeof head) != static_cast<int32_t>(sizeof head) ||
      !DecodeHeader(head, &outcome.header)) {
    CloseAppendFile(&file);
    KeepAside("has no valid header", Original::kRemove);
    return outcome;
  }
  const Walk scan = WalkRecords(file, kJournalHeaderSize, current, nullptr);
  const bool follows = outcome.header.follows == current;
  if (!follows && !scan.resumes) {
    CloseAppendFile(&file);
    KeepAside("follows another state of the variable file", Original::kRemove);
    return outcome;
  }
  // Damage doesn't make the journal unusable: the records before it are still applied, so the
  // original stays and only a copy is set aside.
  if (scan.damaged) {
    KeepAside("has a damaged record before its end; the records after it are dropped",
              Original::kKeep);
  }
  // A header that names the file wins over a checkpoint record; replay then starts at byte 40.
  const uint64_t from = follows ? kJournalHeaderSize : scan.resume;
  WalkRecords(file, from, current, [&](const JournalRecord &record) {
    if (record.kind == RecordKind::kCheckpoint) return;
    apply(record);
    outcome.applied = true;
  });
  CloseAppendFile(&file);
  outcome.usable = true;
  outcome.good_end = scan.end;
  return outcome;
}

JournalReader::Walk JournalReader::WalkRecords(
    sys_append_file *file, uint64_t from, const Checkpoint &current,
    const std::function<void(const JournalRecord &)> &visit) {
  Walk walk;
  const uint64_t size = static_cast<uint64_t>(file->size());
  ChunkReader reader(file);
  // Checkpoint records may only name a place where a record begins.
  std::vector<uint64_t> starts;
  uint64_t at = from;
  JournalRecord record;
  while (at < size) {
    const unsigned char *frame = reader.At(at, kFrameSize);
    uint32_t length = 0, crc = 0;
    if (frame != nullptr) {
      memcpy(&length, frame, sizeof length);
      memcpy(&crc, frame + sizeof length, sizeof crc);
    }
    const unsigned char *body =
        frame != nullptr && length <= kMaxBodySize ? reader.At(at + kFrameSize, length) : nullptr;
    // DecodeBody fills only the fields of the record's kind, so those of the previous record must
    // be cleared.
    record = JournalRecord();
    // A frame of zeros has length 0 and checksum 0, which is also the CRC of no bytes; DecodeBody
    // turns it down because a body needs at least 12 bytes.
    if (body == nullptr || Crc32c(body, length) != crc || !DecodeBody(body, length, &record)) {
      // What a crash leaves: a record that runs to the end of the file or
      // past it, or bytes the disk never got, which read as zeros.
      walk.torn = frame == nullptr || at + kFrameSize + length >= size || ZerosFrom(file, at);
      // In a file of 1000 bytes, a bad record at 900 with length 92 ends at 1000 and is torn; with
      // length 40 it ends at 948 and is damaged.
      walk.damaged = !walk.torn;
      break;
    }
    if (visit == nullptr) {
      // Offsets only grow, so starts stays sorted for the binary search. A checkpoint's own offset
      // is already in it, so resume may name that place but no later one.
      starts.push_back(at);
      if (record.kind == RecordKind::kCheckpoint && record.next == current &&
          std::binary_search(starts.begin(), starts.end(), record.resume)) {
        walk.resume = record.resume;
        walk.resumes = true;
      }
    } else {
      visit(record);
    }
    at += kFrameSize + length;
  }
  walk.end = at;
  return walk;
}

// The copy is a second name for the same bytes, so the original name may
// go once it exists: nothing then meets the same journal again.
void JournalReader::KeepAside(const char *what, Original original) {
  char kept[SYS_KEPT_PATH_SIZE];
  if (KeepFileCopy(path_.c_str(), kept, sizeof kept) != 0) {
    Report(&kJournalNotKept, path_.c_str(), what);
    return;
  }
  Report(&kJournalKept, path_.c_str(), what, kept);
  if (original == Original::kRemove) RemoveFile(path_.c_str());
}
