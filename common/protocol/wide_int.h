// wide_int.h: the coding of 8-byte integers (feed positions, epochs,
// counters) on the wire and in the pushed feed: 8 bytes, little-endian,
// whatever the order of the machine that writes or reads them.
#ifndef VAR_PROTOCOL_WIDE_INT_H_
#define VAR_PROTOCOL_WIDE_INT_H_

#include <cstddef>
#include <cstdint>

namespace var_protocol {

inline constexpr size_t kWideSize = sizeof(uint64_t);

inline void EncodeWide(uint64_t value, unsigned char out[kWideSize]) {
  for (size_t i = 0; i < kWideSize; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint64_t DecodeWide(const unsigned char in[kWideSize]) {
  uint64_t value = 0;
  for (size_t i = 0; i < kWideSize; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
  return value;
}

}  // namespace var_protocol

#endif  // VAR_PROTOCOL_WIDE_INT_H_
