// protobuf_wire.cpp: the protocol-buffer wire format's writer and reader.
#include "protobuf_wire.h"

#include <cstring>

namespace varbridge {

namespace {

constexpr int kMaxVarintBytes = 10;  // 64 bits, seven to a byte
constexpr uint32_t kMaxField = (1u << 29) - 1;

}  // namespace

// Seven bits a byte, lowest first, with the top bit set on all but the last. 300 becomes AC 02; 0
// still takes one byte, 00.
void ProtoWriter::RawVarint(uint64_t value) {
  while (value >= 0x80) {
    bytes_.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  bytes_.push_back(static_cast<char>(value));
}

void ProtoWriter::Key(uint32_t field, WireType type) {
  // Field 2 with a length-delimited value gives (2 << 3) | 2, the byte 12 in hex.
  RawVarint((static_cast<uint64_t>(field) << 3) | static_cast<uint32_t>(type));
}

void ProtoWriter::Varint(uint32_t field, uint64_t value) {
  Key(field, WireType::kVarint);
  RawVarint(value);
}

void ProtoWriter::Fixed64(uint32_t field, uint64_t bits) {
  Key(field, WireType::kFixed64);
  // Shifting puts the low byte first whatever the machine's own byte order.
  for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
}

void ProtoWriter::Double(uint32_t field, double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  Fixed64(field, bits);
}

void ProtoWriter::Bytes(uint32_t field, std::string_view bytes) {
  Key(field, WireType::kLength);
  RawVarint(bytes.size());
  bytes_.append(bytes);
}

// Sets *value only on success. Fails when the bytes run out in mid-number or the tenth still asks
// for more.
bool ProtoReader::ReadVarint(uint64_t *value) {
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (rest_.empty()) return Fail();
    const auto byte = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return Fail();
}

bool ProtoReader::Next(ProtoField *field) {
  // A failure is final: later calls stop here too, so nothing is read from the middle of a broken
  // field.
  if (failed_ || rest_.empty()) return false;
  uint64_t key = 0;
  if (!ReadVarint(&key)) return false;
  const uint64_t number = key >> 3;
  if (number == 0 || number > kMaxField) return Fail();
  field->field = static_cast<uint32_t>(number);
  field->type = static_cast<WireType>(key & 0x7);
  // Clears what the last field left; the fixed-width case below ORs its bytes into number and
  // relies on the zero.
  field->number = 0;
  field->bytes = {};
  switch (field->type) {
    case WireType::kVarint: return ReadVarint(&field->number);
    case WireType::kFixed64:
    case WireType::kFixed32: {
      const size_t size = field->type == WireType::kFixed64 ? 8 : 4;
      if (rest_.size() < size) return Fail();
      for (size_t i = 0; i < size; ++i) {
        field->number |= static_cast<uint64_t>(static_cast<uint8_t>(rest_[i])) << (8 * i);
      }
      rest_.remove_prefix(size);
      return true;
    }
    case WireType::kLength: {
      uint64_t size = 0;
      if (!ReadVarint(&size)) return false;
      // Compared in 64 bits before anything is cut, so a huge length cannot wrap round.
      if (size > rest_.size()) return Fail();
      // A view into the caller's message, valid only as long as those bytes live.
      field->bytes = rest_.substr(0, size);
      rest_.remove_prefix(size);
      return true;
    }
  }
  return Fail();  // groups and unknown wire types
}

}  // namespace varbridge
