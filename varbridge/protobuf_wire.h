// protobuf_wire.h: the protocol-buffer wire format, as far as the Sparkplug B
// payloads need it: a writer of varint, 64-bit, 32-bit and length-delimited
// fields, and a reader that walks one message's fields without ever reading
// past its bytes.
//
// The writer appends to a string; a nested message is written into a
// writer of its own and added as one length-delimited field.
#ifndef VARBRIDGE_PROTOBUF_WIRE_H_
#define VARBRIDGE_PROTOBUF_WIRE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace varbridge {

enum class WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

class ProtoWriter {
 public:
  void Varint(uint32_t field, uint64_t value);
  void Fixed64(uint32_t field, uint64_t bits);
  void Double(uint32_t field, double value);
  void Bytes(uint32_t field, std::string_view bytes);
  void Message(uint32_t field, const ProtoWriter &message) { Bytes(field, message.bytes()); }

  const std::string &bytes() const { return bytes_; }
  std::string Take() { return std::move(bytes_); }
  void Clear() { bytes_.clear(); }

 private:
  void Key(uint32_t field, WireType type);
  void RawVarint(uint64_t value);

  std::string bytes_;
};

// One field as read: the varint or fixed value in number, the bytes of a
// length-delimited field in bytes.
struct ProtoField {
  uint32_t field = 0;
  WireType type = WireType::kVarint;
  uint64_t number = 0;
  std::string_view bytes;
};

class ProtoReader {
 public:
  explicit ProtoReader(std::string_view message) : rest_(message) {}

  // True with the next field; false at the end or on a malformed field
  // (then failed() says so).
  bool Next(ProtoField *field);
  bool failed() const { return failed_; }

 private:
  bool ReadVarint(uint64_t *value);
  bool Fail() {
    failed_ = true;
    return false;
  }

  std::string_view rest_;
  bool failed_ = false;
};

}  // namespace varbridge

#endif  // VARBRIDGE_PROTOBUF_WIRE_H_
