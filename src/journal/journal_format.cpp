// journal_format.cpp: encoding and decoding the journal's header and records.
#include "journal/journal_format.h"

#include <array>
#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "the journal's integers are written as they lie in memory");

namespace {

constexpr unsigned char kMagic[8] = {'V', 'A', 'R', 'J', 'R', 'N', 'L', '\n'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderCheckedSize = 32;  // the bytes before the header's checksum
constexpr size_t kBodyLead = 12;           // kind, three pads, generation, id
constexpr size_t kCheckpointBody = kBodyLead + 24;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr uint32_t kCrc32cPolynomial = 0x82f63b78;  // reflected

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? kCrc32cPolynomial : 0);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

template <typename T>
void Put(std::string *out, T value) {
  out->append(reinterpret_cast<const char *>(&value), sizeof value);
}

template <typename T>
T Get(const unsigned char *at) {
  T value;
  memcpy(&value, at, sizeof value);
  return value;
}

// A value text goes as its length and its characters, without terminator.
void PutText(std::string *out, const char *text) {
  const uint16_t length = static_cast<uint16_t>(strnlen(text, VAR_TEXT_SIZE - 1));
  Put(out, length);
  out->append(text, length);
}

// Answers the bytes taken, 0 when the text does not fit its room or the
// buffer of size bytes.
size_t GetText(const unsigned char *at, size_t room, char *text, size_t size) {
  if (room < sizeof(uint16_t)) return 0;
  const uint16_t length = Get<uint16_t>(at);
  if (length >= size || length > room - sizeof length) return 0;
  memcpy(text, at + sizeof length, length);
  text[length] = '\0';
  return sizeof length + length;
}

// The value text ends the body.
bool GetLastText(const unsigned char *at, size_t room, char *text) {
  return room >= sizeof(uint16_t) && GetText(at, room, text, VAR_TEXT_SIZE) == room;
}

void Frame(size_t start, std::string *out) {
  const uint32_t length = static_cast<uint32_t>(out->size() - start - kFrameSize);
  const uint32_t crc = Crc32c(out->data() + start + kFrameSize, length);
  memcpy(out->data() + start, &length, sizeof length);
  memcpy(out->data() + start + sizeof length, &crc, sizeof crc);
}

size_t BeginBody(RecordKind kind, uint32_t generation, int32_t id, std::string *out) {
  const size_t start = out->size();
  out->append(kFrameSize, '\0');
  Put(out, static_cast<uint8_t>(kind));
  out->append(3, '\0');
  Put(out, generation);
  Put(out, id);
  return start;
}

}  // namespace

uint32_t Crc32c(const void *bytes, size_t length) {
  const unsigned char *at = static_cast<const unsigned char *>(bytes);
  uint32_t crc = 0xffffffffU;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrcTable[(crc ^ at[i]) & 0xff];
  return ~crc;
}

// FNV-1a over 8-byte words: fast enough to digest a large variable file at
// the speed it is read, and the pieces' boundaries do not matter.
// Bytes that complete a word begun by an earlier call go first, then whole
// words, then what is left waits for the next call. The words' chain runs
// in a local: bytes read through a character pointer might alias the
// member, which would make every step a store and a load.
void FileDigest::Add(const void *bytes, size_t length) {
  const unsigned char *at = static_cast<const unsigned char *>(bytes);
  size_ += length;
  while (carried_ > 0 && length > 0) {
    carry_[carried_++] = *at++;
    --length;
    if (carried_ == sizeof carry_) {
      hash_ = (hash_ ^ Get<uint64_t>(carry_)) * kFnvPrime;
      carried_ = 0;
    }
  }
  uint64_t hash = hash_;
  for (; length >= sizeof(uint64_t); at += sizeof(uint64_t), length -= sizeof(uint64_t))
    hash = (hash ^ Get<uint64_t>(at)) * kFnvPrime;
  hash_ = hash;
  while (length > 0) {
    carry_[carried_++] = *at++;
    --length;
  }
}

Checkpoint FileDigest::Finish() const {
  uint64_t hash = hash_;
  for (size_t i = 0; i < carried_; ++i) hash = (hash ^ carry_[i]) * kFnvPrime;
  return {size_, hash};
}

void EncodeHeader(const JournalHeader &header, unsigned char out[kJournalHeaderSize]) {
  std::string bytes(reinterpret_cast<const char *>(kMagic), sizeof kMagic);
  Put(&bytes, kFormatVersion);
  Put(&bytes, header.generation);
  Put(&bytes, header.follows.size);
  Put(&bytes, header.follows.digest);
  Put(&bytes, Crc32c(bytes.data(), kHeaderCheckedSize));
  Put(&bytes, uint32_t{0});
  memcpy(out, bytes.data(), kJournalHeaderSize);
}

bool DecodeHeader(const unsigned char in[kJournalHeaderSize], JournalHeader *header) {
  if (memcmp(in, kMagic, sizeof kMagic) != 0) return false;
  if (Get<uint32_t>(in + 8) != kFormatVersion) return false;
  if (Get<uint32_t>(in + kHeaderCheckedSize) != Crc32c(in, kHeaderCheckedSize)) return false;
  header->generation = Get<uint32_t>(in + 12);
  header->follows.size = Get<uint64_t>(in + 16);
  header->follows.digest = Get<uint64_t>(in + 24);
  return true;
}

void EncodeWrite(uint32_t generation, int32_t id, const char *name, const char *value,
                 std::string *out) {
  const size_t start = BeginBody(RecordKind::kWrite, generation, id, out);
  PutText(out, name);
  PutText(out, value);
  Frame(start, out);
}

void EncodeRecord(RecordKind kind, uint32_t generation, const var_info &info, const char *value,
                  std::string *out) {
  const size_t start = BeginBody(kind, generation, info.id, out);
  out->append(reinterpret_cast<const char *>(&info), sizeof info);
  PutText(out, value);
  Frame(start, out);
}

void EncodeCheckpoint(uint32_t generation, const Checkpoint &next, uint64_t resume,
                      std::string *out) {
  const size_t start = BeginBody(RecordKind::kCheckpoint, generation, 0, out);
  Put(out, next.size);
  Put(out, next.digest);
  Put(out, resume);
  Frame(start, out);
}

bool DecodeBody(const unsigned char *body, size_t length, JournalRecord *record) {
  if (length < kBodyLead) return false;
  record->kind = static_cast<RecordKind>(body[0]);
  record->generation = Get<uint32_t>(body + 4);
  record->id = Get<int32_t>(body + 8);
  const unsigned char *rest = body + kBodyLead;
  const size_t room = length - kBodyLead;
  switch (record->kind) {
    case RecordKind::kWrite: {
      const size_t name = GetText(rest, room, record->name, sizeof record->name);
      return name > 0 && GetLastText(rest + name, room - name, record->value);
    }
    case RecordKind::kCreate:
    case RecordKind::kUpdate:
      if (room < sizeof record->info) return false;
      memcpy(&record->info, rest, sizeof record->info);
      return GetLastText(rest + sizeof record->info, room - sizeof record->info, record->value);
    case RecordKind::kCheckpoint:
      if (length != kCheckpointBody) return false;
      record->next.size = Get<uint64_t>(rest);
      record->next.digest = Get<uint64_t>(rest + 8);
      record->resume = Get<uint64_t>(rest + 16);
      return true;
  }
  return false;
}
