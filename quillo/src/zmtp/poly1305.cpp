// poly1305.cpp: see poly1305.h. Poly1305 as published: r, the first half of
// the key with its clamped bits cleared, and s, the second half; each
// 16-byte block of the text, with a 1 byte after it (a short last block
// is padded so, then with zeros), is added to the accumulator h, which is
// then multiplied by r modulo 2^130 - 5; the tag is h + s modulo 2^128.
// h and r are held in three limbs of 44, 44 and 42 bits, so that a limb's
// products sum within 128 bits and 2^130 folds back as 5 (2^132 as 20).
#include "zmtp/poly1305.h"

#include <sodium.h>
#include <string.h>

#include <cstdint>

#include "curve_key.h"

namespace quillo::zmtp {
namespace {

static_assert(crypto_onetimeauth_poly1305_KEYBYTES == kPoly1305KeyBytes);
static_assert(crypto_onetimeauth_poly1305_BYTES == kPoly1305TagBytes);

using u128 = unsigned __int128;
constexpr uint64_t kLimb44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kLimb42 = (uint64_t{1} << 42) - 1;
constexpr size_t kBlockBytes = 16;

// Poly1305 reads and writes little-endian numbers.
uint64_t Load64(const unsigned char *at) {
  uint64_t value;
  memcpy(&value, at, sizeof value);
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? value : __builtin_bswap64(value);
}

void Store64(uint64_t value, unsigned char *at) {
  if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) value = __builtin_bswap64(value);
  memcpy(at, &value, sizeof value);
}

class Accumulator {
 public:
  explicit Accumulator(const unsigned char *key) {
    const uint64_t t0 = Load64(key) & 0x0ffffffc0fffffff;
    const uint64_t t1 = Load64(key + 8) & 0x0ffffffc0ffffffc;
    r0_ = t0 & kLimb44;
    r1_ = ((t0 >> 44) | (t1 << 20)) & kLimb44;
    r2_ = (t1 >> 24) & kLimb42;
    s0_ = Load64(key + 16);
    s1_ = Load64(key + 24);
  }

  // Adds the 16 bytes at `block` and `top` (2^128 for a whole block, 0 for
  // a padded one, whose 1 byte is in the block), and multiplies by r.
  void Block(const unsigned char *block, uint64_t top) {
    const uint64_t m0 = Load64(block), m1 = Load64(block + 8);
    h0_ += m0 & kLimb44;
    h1_ += ((m0 >> 44) | (m1 << 20)) & kLimb44;
    h2_ += ((m1 >> 24) & kLimb42) | top;
    const uint64_t s1 = r1_ * 20, s2 = r2_ * 20;
    const u128 d0 = u128{h0_} * r0_ + u128{h1_} * s2 + u128{h2_} * s1;
    u128 d1 = u128{h0_} * r1_ + u128{h1_} * r0_ + u128{h2_} * s2;
    u128 d2 = u128{h0_} * r2_ + u128{h1_} * r1_ + u128{h2_} * r0_;
    h0_ = static_cast<uint64_t>(d0) & kLimb44;
    d1 += static_cast<uint64_t>(d0 >> 44);
    h1_ = static_cast<uint64_t>(d1) & kLimb44;
    d2 += static_cast<uint64_t>(d1 >> 44);
    h2_ = static_cast<uint64_t>(d2) & kLimb42;
    h0_ += static_cast<uint64_t>(d2 >> 42) * 5;
    h1_ += h0_ >> 44;
    h0_ &= kLimb44;
  }

  // h fully reduced modulo 2^130 - 5, plus s, modulo 2^128.
  void Finish(unsigned char *tag) {
    for (int pass = 0; pass < 2; ++pass) {
      h2_ += h1_ >> 44;
      h1_ &= kLimb44;
      h0_ += (h2_ >> 42) * 5;
      h2_ &= kLimb42;
      h1_ += h0_ >> 44;
      h0_ &= kLimb44;
    }
    // g = h + 5 - 2^130; h >= 2^130 - 5 exactly when g does not go below 0.
    uint64_t g0 = h0_ + 5;
    uint64_t g1 = h1_ + (g0 >> 44);
    g0 &= kLimb44;
    const uint64_t g2 = h2_ + (g1 >> 44) - (uint64_t{1} << 42);
    g1 &= kLimb44;
    const uint64_t use_g = (g2 >> 63) - 1;  // all ones when g >= 0
    h0_ = (h0_ & ~use_g) | (g0 & use_g);
    h1_ = (h1_ & ~use_g) | (g1 & use_g);
    h2_ = (h2_ & ~use_g) | (g2 & use_g);
    const uint64_t low = h0_ | (h1_ << 44);
    const uint64_t high = (h1_ >> 20) + (h2_ << 24);  // + : h1 may reach 2^44
    const u128 sum = ((u128{high} << 64) | low) + ((u128{s1_} << 64) | s0_);
    Store64(static_cast<uint64_t>(sum), tag);
    Store64(static_cast<uint64_t>(sum >> 64), tag + 8);
  }

  ~Accumulator() { WipeMemory(this, sizeof *this); }  // r and s are as secret as the key

 private:
  uint64_t r0_, r1_, r2_;
  uint64_t s0_, s1_;
  uint64_t h0_ = 0, h1_ = 0, h2_ = 0;
};

}  // namespace

void Poly1305(const unsigned char *key, const unsigned char *text, size_t size,
              unsigned char *tag) {
  if (size >= kPoly1305LongBytes) {
    crypto_onetimeauth_poly1305(tag, text, size, key);
    return;
  }
  Accumulator h(key);
  size_t done = 0;
  for (; size - done >= kBlockBytes; done += kBlockBytes) h.Block(text + done, uint64_t{1} << 40);
  if (done < size) {
    unsigned char last[kBlockBytes] = {};
    memcpy(last, text + done, size - done);
    last[size - done] = 1;
    h.Block(last, 0);
  }
  h.Finish(tag);
}

bool Poly1305Verify(const unsigned char *key, const unsigned char *text, size_t size,
                    const unsigned char *tag) {
  unsigned char computed[kPoly1305TagBytes];
  Poly1305(key, text, size, computed);
  // In constant time: every byte is looked at, whatever the first difference.
  unsigned difference = 0;
  for (size_t i = 0; i < kPoly1305TagBytes; ++i) difference |= computed[i] ^ tag[i];
  __asm__("" : "+r"(difference));  // keeps the compiler from stopping at a difference
  WipeMemory(computed, sizeof computed);
  return difference == 0;
}

}  // namespace quillo::zmtp
