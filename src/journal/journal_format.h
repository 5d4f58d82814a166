// journal_format.h: the journal's bytes: its header, its records, and the
// checksums that tell a whole record from a torn one.
//
// The journal "<variable file>.journal" is a header and a sequence of
// records, every integer little-endian (docs/file-format.md draws them). The
// header names the checkpoint that the records follow: the variable file's
// length and digest as the save that restarted the journal wrote it. Each
// record is framed by its body's length and CRC-32C, so a record cut short
// by a crash, or one whose bytes never reached the disk, reads as torn.
#ifndef VAR_JOURNAL_JOURNAL_FORMAT_H_
#define VAR_JOURNAL_JOURNAL_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "var.h"

enum class RecordKind : uint8_t { kWrite = 1, kCreate = 2, kUpdate = 3, kCheckpoint = 4 };

// What names one state of the variable file: its length and digest.
struct Checkpoint {
  uint64_t size = 0;
  uint64_t digest = 0;
  bool operator==(const Checkpoint &other) const {
    return size == other.size && digest == other.digest;
  }
};

// A 64-bit digest of a byte stream, fed in pieces of any length.
class FileDigest {
 public:
  void Add(const void *bytes, size_t length);
  Checkpoint Finish() const;

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;  // FNV-1a's offset basis
  uint64_t size_ = 0;
  unsigned char carry_[8] = {};
  size_t carried_ = 0;
};

uint32_t Crc32c(const void *bytes, size_t length);

struct JournalHeader {
  // Counts the checkpoints of this registry's journal; records carry it.
  uint32_t generation = 0;
  Checkpoint follows;
};

constexpr size_t kJournalHeaderSize = 40;
constexpr size_t kFrameSize = 8;  // body length, body checksum
// The largest body: kind, pads, generation, id, a record and a value text.
constexpr size_t kMaxBodySize = 12 + sizeof(var_info) + 2 + VAR_TEXT_SIZE;
static_assert(VAR_NAME_SIZE + 2 < sizeof(var_info), "a write's name fits where a record goes");

void EncodeHeader(const JournalHeader &header, unsigned char out[kJournalHeaderSize]);
// False for bytes that are not a header of this format.
bool DecodeHeader(const unsigned char in[kJournalHeaderSize], JournalHeader *header);

// One record as read back. A write is applied by its id, which never
// changes; its name says which variable that was when it was written.
struct JournalRecord {
  RecordKind kind = RecordKind::kWrite;
  uint32_t generation = 0;
  int32_t id = 0;
  char name[VAR_NAME_SIZE] = {};   // write
  var_info info = {};              // create and update
  char value[VAR_TEXT_SIZE] = {};  // write, create and update: the value's text
  Checkpoint next;                 // checkpoint
  uint64_t resume = 0;             // checkpoint: where its records begin
};

// Each appends one framed record to out.
void EncodeWrite(uint32_t generation, int32_t id, const char *name, const char *value,
                 std::string *out);
void EncodeRecord(RecordKind kind, uint32_t generation, const var_info &info, const char *value,
                  std::string *out);
void EncodeCheckpoint(uint32_t generation, const Checkpoint &next, uint64_t resume,
                      std::string *out);
// Reads the body of a framed record whose checksum matched; false when the
// body does not hold a record of this format.
bool DecodeBody(const unsigned char *body, size_t length, JournalRecord *record);

#endif  // VAR_JOURNAL_JOURNAL_FORMAT_H_
