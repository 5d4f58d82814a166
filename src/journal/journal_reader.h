// journal_reader.h: reading a journal at start-up, and tying it to the
// variable file that was read before it.
//
// A journal follows the variable file when its header names the file's
// length and digest, or when one of its checkpoint records does (a save
// that renamed its new file into place but did not get to restart the
// journal); the records from there on are applied. A record cut short at
// the end is a write that a crash interrupted: it is dropped, as is
// everything after it. Anything else wrong (a header that is not a
// journal's, a journal that follows another state of the variable file, a
// bad record with more than one record's worth of bytes after it) is
// damage: the journal is kept aside as "<journal>.damaged-<time>", and the
// log says what was wrong and where it is kept.
#ifndef VAR_JOURNAL_JOURNAL_READER_H_
#define VAR_JOURNAL_JOURNAL_READER_H_

#include <cstdint>
#include <functional>
#include <string>

#include "halvex.h"
#include "journal/journal_format.h"

std::string JournalPathOf(const char *variable_path);

// The length and digest of the file at path as it is now; a missing file
// is the empty one.
Checkpoint DigestOfFile(const char *path);

struct ReadOutcome {
  bool found = false;    // a journal was there
  bool usable = false;   // it follows the variable file, up to good_end
  bool applied = false;  // at least one record was applied
  JournalHeader header;
  uint64_t good_end = 0;  // the end of its last whole record
};

class JournalReader {
 public:
  explicit JournalReader(std::string path) : path_(std::move(path)) {}
  ReadOutcome Read(const Checkpoint &current,
                   const std::function<void(const JournalRecord &)> &apply);

 private:
  struct Walk {
    uint64_t end = 0;      // after the last whole record
    bool torn = false;     // a bad record at the very end
    bool damaged = false;  // a bad record before the end
    uint64_t resume = 0;   // from a checkpoint record that names `current`
    bool resumes = false;
  };
  // Visits every whole record from offset from on; stops at the first bad one.
  Walk WalkRecords(sys_append_file *file, uint64_t from, const Checkpoint &current,
                   const std::function<void(const JournalRecord &)> &visit);
  enum class Original { kKeep, kRemove };
  void KeepAside(const char *what, Original original);

  std::string path_;
};

// Reads length bytes at offset into out.
bool ReadTail(sys_append_file *file, uint64_t offset, uint64_t length, std::string *out);

#endif  // VAR_JOURNAL_JOURNAL_READER_H_
