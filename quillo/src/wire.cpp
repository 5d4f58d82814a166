// wire.cpp: byte layout of headers, statuses and items; see wire.h.
#include "wire.h"

#include <cstdlib>
#include <cstring>

#include "quillo_protocol.h"

namespace quillo::wire {
namespace {

// Turns headers, statuses and items into bytes and back, and judges procedure names and endpoints.
// Every multi-byte integer goes through PutInt32 and GetInt32, so those two fix the byte order for
// the whole format. Encoders write into buffers the caller has sized, while decoding returns
// nothing when the bytes don't fit.
constexpr unsigned char kMagic[2] = {'Q', 'L'};
constexpr size_t kVersionOffset = 2;
constexpr size_t kKindOffset = 3;
constexpr size_t kIdOffset = 4;

constexpr const char *kDefaultEndpoint = "tcp://127.0.0.1:7411";
constexpr const char *kEndpointVariable = "QUILLO_ENDPOINT";
constexpr std::string_view kTcpScheme = "tcp://";
constexpr std::string_view kIpcScheme = "ipc://";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

void PutInt32(unsigned char *out, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  // Shifting puts the low byte first whatever the host's own order: 258 becomes 02 01 00 00.
  for (size_t i = 0; i < kIntSize; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

int32_t GetInt32(const unsigned char *in) {
  uint32_t bits = 0;
  // The cast comes before the shift because a byte would otherwise promote to signed int, and 0x80
  // or more shifted by 24 would reach its sign bit.
  for (size_t i = 0; i < kIntSize; ++i) bits |= static_cast<uint32_t>(in[i]) << (8 * i);
  return static_cast<int32_t>(bits);
}

void EncodeHeader(Kind kind, uint32_t id, unsigned char out[kHeaderSize]) {
  out[0] = kMagic[0];
  out[1] = kMagic[1];
  out[kVersionOffset] = QUILLO_PROTOCOL_VERSION;
  out[kKindOffset] = static_cast<unsigned char>(kind);
  PutInt32(out + kIdOffset, static_cast<int32_t>(id));
}

std::optional<Header> DecodeHeader(const void *data, size_t size) {
  const auto *bytes = static_cast<const unsigned char *>(data);
  // The size test must come first: it keeps the magic reads inside the buffer.
  if (size < kHeaderSize || bytes[0] != kMagic[0] || bytes[1] != kMagic[1]) return std::nullopt;
  return Header{bytes[kVersionOffset], static_cast<Kind>(bytes[kKindOffset]),
                static_cast<uint32_t>(GetInt32(bytes + kIdOffset))};
}

void EncodeStatus(int32_t status, int32_t code, unsigned char out[kStatusSize]) {
  PutInt32(out, status);
  PutInt32(out + kIntSize, code);
}

void AppendItem(std::string *body, int kind, const void *data, size_t size) {
  unsigned char lead[kItemLeadSize];
  lead[0] = static_cast<unsigned char>(kind);
  PutInt32(lead + kTagSize, static_cast<int32_t>(size));
  body->append(reinterpret_cast<const char *>(lead), sizeof lead);
  body->append(static_cast<const char *>(data), size);
}

std::optional<ItemReader::Item> ItemReader::Next() {
  const size_t left = static_cast<size_t>(end_ - at_);
  // An exhausted body ends here too; at_ stays put on failure, so done() tells a complete read
  // from a truncated one.
  if (left < kItemLeadSize) return std::nullopt;
  const auto size = static_cast<uint32_t>(GetInt32(at_ + kTagSize));
  // Subtracting cannot wrap after the check above, whereas adding to an untrusted size could where
  // size_t is 32 bits. With 12 bytes left, a size of 7 fits and 8 does not.
  if (size > left - kItemLeadSize) return std::nullopt;
  // The item points into the body without copying, so the body must outlive it.
  const Item item{at_[0], at_ + kItemLeadSize, size};
  at_ += kItemLeadSize + size;
  return item;
}

bool IsProcedureName(std::string_view name) {
  return !name.empty() && name.size() <= QUILLO_NAME_MAX &&
         name.find('\0') == std::string_view::npos;
}

bool IsServableEndpoint(std::string_view endpoint) {
  for (std::string_view scheme : {kTcpScheme, kIpcScheme}) {
    if (StartsWith(endpoint, scheme) && endpoint.size() > scheme.size()) return true;
  }
  return false;
}

bool IsIpcEndpoint(std::string_view endpoint) { return StartsWith(endpoint, kIpcScheme); }

const char *DefaultEndpoint() {
  const char *configured = std::getenv(kEndpointVariable);
  // The caller must not free the result, which is either the environment's own string or a
  // literal.
  return configured != nullptr && configured[0] != '\0' ? configured : kDefaultEndpoint;
}

}  // namespace quillo::wire
