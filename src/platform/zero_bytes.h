// zero_bytes.h: finding a text's terminator eight bytes at a time.
//
// Texts in records and events lie in fields of whole 64-bit words, so their
// ends can be found a word at a time instead of a byte at a time. Integers
// are little-endian here: a text's first byte is its word's lowest.
#ifndef VAR_PLATFORM_ZERO_BYTES_H_
#define VAR_PLATFORM_ZERO_BYTES_H_

#include <cstdint>

// The high bit of each zero byte of the word, and maybe of bytes above the
// first zero byte (the subtraction's borrow may mark them); never of a byte
// below it. So the lowest marked byte is the first zero byte.
inline uint64_t ZeroBytes(uint64_t word) {
  constexpr uint64_t kLowBits = 0x0101010101010101ull;
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  return (word - kLowBits) & ~word & kHighBits;
}

// True when one of the word's bytes is zero.
inline bool HoldsTerminator(uint64_t word) { return ZeroBytes(word) != 0; }

#endif  // VAR_PLATFORM_ZERO_BYTES_H_
