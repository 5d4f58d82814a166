// metadata.cpp: see metadata.h.
#include "zmtp/metadata.h"

#include <cstdint>
#include <optional>

namespace quillo::zmtp {
namespace {

constexpr size_t kValueSizeBytes = 4;

bool IsNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '+';
}

// Folds ASCII letters by hand, whatever the locale: 'A' (65) becomes 'a' (97), so "socket-type"
// matches "Socket-Type".
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads one property from the front of *bytes, consuming it.
bool TakeProperty(std::string_view *bytes, std::string_view *name, std::string_view *value) {
  if (bytes->empty()) return false;
  const size_t name_size = static_cast<unsigned char>((*bytes)[0]);
  // An empty name is refused. The sum covers the size byte, the name and the value's size field,
  // so the reads below stay inside *bytes.
  if (name_size == 0 || bytes->size() < 1 + name_size + kValueSizeBytes) return false;
  *name = bytes->substr(1, name_size);
  for (char c : *name) {
    if (!IsNameChar(static_cast<unsigned char>(c))) return false;
  }
  uint64_t value_size = 0;
  for (size_t i = 0; i < kValueSizeBytes; ++i) {
    // The most significant byte comes first: 00 00 01 2c builds up to 300.
    value_size = (value_size << 8) | static_cast<unsigned char>((*bytes)[1 + name_size + i]);
  }
  const size_t value_at = 1 + name_size + kValueSizeBytes;
  // Compared with what is left after value_at, which the check above keeps from wrapping below
  // zero. A value that ends exactly at the end of the list passes.
  if (value_size > bytes->size() - value_at) return false;
  *value = bytes->substr(value_at, value_size);
  bytes->remove_prefix(value_at + value_size);
  return true;
}

}  // namespace

// Gathers views into `bytes` first and copies them into *peer only once the whole list has passed,
// so a failed parse leaves *peer as it was.
bool ParseMetadata(std::string_view bytes, PeerMetadata *peer) {
  std::optional<std::string_view> socket_type, identity;
  while (!bytes.empty()) {
    std::string_view name, value;
    if (!TakeProperty(&bytes, &name, &value)) return false;
    std::optional<std::string_view> *known = SameName(name, "Socket-Type") ? &socket_type
                                             : SameName(name, "Identity")  ? &identity
                                                                           : nullptr;
    if (known == nullptr) continue;
    // A second occurrence fails even if the first value was empty, because the optional records
    // that the name was seen, not what it held.
    if (known->has_value()) return false;
    *known = value;
  }
  if (!socket_type.has_value() || identity.value_or("").size() > kMaxIdentitySize) return false;
  peer->socket_type.assign(*socket_type);
  peer->identity.assign(identity.value_or(""));
  return true;
}

void AppendMetadataProperty(std::string_view name, std::string_view value, std::string *out) {
  out->push_back(static_cast<char>(name.size()));
  out->append(name);
  const uint32_t size = static_cast<uint32_t>(value.size());
  // Highest byte first, the order TakeProperty reads: a 6-byte value is announced as 00 00 00 06.
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(size >> shift));
  out->append(value);
}

}  // namespace quillo::zmtp
