// salsa20_blocks.cpp: see salsa20_blocks.h. The block function is
// Salsa20/20 as published: sixteen little-endian words (the four words of
// "expand 32-byte k" on the diagonal, the key, the nonce and the block
// counter), ten double rounds of add, rotate and xor, and the input added
// back. In the lane paths each of the sixteen words is a vector holding
// that word of every block, so one instruction steps all of them; the
// blocks are then turned back into bytes, block by block.
#include "zmtp/salsa20_blocks.h"

#include <sodium.h>
#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "curve_key.h"

namespace quillo::zmtp {
namespace {

static_assert(crypto_core_salsa20_OUTPUTBYTES == kSalsa20BlockBytes);
static_assert(crypto_core_salsa20_KEYBYTES == kSalsa20KeyBytes);

// The 8 bytes of the nonce `value` in big-endian order, read as Salsa20
// reads them: two little-endian words.
uint32_t NonceWord(uint64_t value, int word) {
  const uint32_t half = static_cast<uint32_t>(word == 0 ? value >> 32 : value);
  return __builtin_bswap32(half);
}

void PortableBlocks(const unsigned char *key, const uint64_t *nonces, size_t count,
                    size_t blocks_per_nonce, unsigned char *out) {
  unsigned char input[crypto_core_salsa20_INPUTBYTES] = {};
  for (size_t i = 0; i < count; ++i) {
    for (size_t byte = 0; byte < 8; ++byte) {
      input[byte] = static_cast<unsigned char>(nonces[i] >> (56 - 8 * byte));
    }
    for (size_t block = 0; block < blocks_per_nonce; ++block) {
      input[8] = static_cast<unsigned char>(block);  // the counter's other bytes stay 0
      crypto_core_salsa20(out + kSalsa20BlockBytes * (i * blocks_per_nonce + block), input, key,
                          nullptr);
    }
  }
}

#if defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUILLO_SALSA20_LANES 1

typedef uint32_t Lanes8 __attribute__((vector_size(32)));
typedef uint32_t Lanes16 __attribute__((vector_size(64)));

// The words a call starts from, one array per word that differs by lane.
template <size_t kLanes>
struct LaneInput {
  uint32_t key[8];
  uint32_t nonce0[kLanes];
  uint32_t nonce1[kLanes];
  uint32_t counter[kLanes];
};

// target ^= (a + b) rotated left by `shift`: the step every round is made of.
// (Vectors go by reference: passed by value they would change the ABI.)
template <typename V>
[[gnu::always_inline]] inline void Step(V &target, const V &a, const V &b, int shift) {
  const V sum = a + b;
  target ^= (sum << shift) | (sum >> (32 - shift));
}

template <typename V>
[[gnu::always_inline]] inline void QuarterRound(V &a, V &b, V &c, V &d) {
  Step(b, a, d, 7);
  Step(c, b, a, 9);
  Step(d, c, b, 13);
  Step(a, d, c, 18);
}

template <typename V>
[[gnu::always_inline]] inline void Splat(V &v, uint32_t word) {
  v = V{} + word;
}

// The rounds of kLanes blocks at once; x[i] ends as word i of every block.
template <typename V, size_t kLanes>
[[gnu::always_inline]] inline void LaneRounds(const LaneInput<kLanes> &in, V (&x)[16]) {
  V start[16];
  Splat(start[0], 0x61707865);
  Splat(start[5], 0x3320646e);
  Splat(start[10], 0x79622d32);
  Splat(start[15], 0x6b206574);
  for (int i = 0; i < 4; ++i) {
    Splat(start[1 + i], in.key[i]);
    Splat(start[11 + i], in.key[4 + i]);
  }
  memcpy(&start[6], in.nonce0, sizeof start[6]);
  memcpy(&start[7], in.nonce1, sizeof start[7]);
  memcpy(&start[8], in.counter, sizeof start[8]);
  start[9] = V{};
  for (int i = 0; i < 16; ++i) x[i] = start[i];
  for (int round = 0; round < 20; round += 2) {
    QuarterRound(x[0], x[4], x[8], x[12]);  // columns
    QuarterRound(x[5], x[9], x[13], x[1]);
    QuarterRound(x[10], x[14], x[2], x[6]);
    QuarterRound(x[15], x[3], x[7], x[11]);
    QuarterRound(x[0], x[1], x[2], x[3]);  // rows
    QuarterRound(x[5], x[6], x[7], x[4]);
    QuarterRound(x[10], x[11], x[8], x[9]);
    QuarterRound(x[15], x[12], x[13], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += start[i];
}

// The transposition: word i of block j is x[i] lane j; block j's 64 bytes
// are its words in order. First each pair of 32-bit lanes, then pairs of
// 64, is interleaved, which leaves four words of one block in each 128-bit
// lane; then the 128-bit lanes are moved into their blocks.

[[gnu::target("avx2")]] void Avx2Blocks(const LaneInput<8> &in, unsigned char *out) {
  Lanes8 x[16];
  LaneRounds<Lanes8, 8>(in, x);
  for (int half = 0; half < 2; ++half) {  // words 0-7, then 8-15
    __m256i pairs[8], quads[8];
    for (int k = 0; k < 4; ++k) {
      const __m256i a = reinterpret_cast<__m256i>(x[8 * half + 2 * k]);
      const __m256i b = reinterpret_cast<__m256i>(x[8 * half + 2 * k + 1]);
      pairs[2 * k] = _mm256_unpacklo_epi32(a, b);
      pairs[2 * k + 1] = _mm256_unpackhi_epi32(a, b);
    }
    // quads[4 * g + m], 128-bit lane L: words 8 * half + 4 * g to + 3 of block 4 * L + m.
    for (int g = 0; g < 2; ++g) {
      quads[4 * g + 0] = _mm256_unpacklo_epi64(pairs[4 * g], pairs[4 * g + 2]);
      quads[4 * g + 1] = _mm256_unpackhi_epi64(pairs[4 * g], pairs[4 * g + 2]);
      quads[4 * g + 2] = _mm256_unpacklo_epi64(pairs[4 * g + 1], pairs[4 * g + 3]);
      quads[4 * g + 3] = _mm256_unpackhi_epi64(pairs[4 * g + 1], pairs[4 * g + 3]);
    }
    for (int m = 0; m < 4; ++m) {
      unsigned char *low = out + kSalsa20BlockBytes * m + 32 * half;
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(low),
                          _mm256_permute2x128_si256(quads[m], quads[4 + m], 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i *>(low + 4 * kSalsa20BlockBytes),
                          _mm256_permute2x128_si256(quads[m], quads[4 + m], 0x31));
    }
  }
}

// (The zero-masked forms of AVX-512's unpacks and shuffles, with every lane kept: the
// plain ones start from an undefined vector, which g++ 12 takes for an
// uninitialized variable.)
constexpr __mmask16 kAll16 = 0xffff;
constexpr __mmask8 kAll8 = 0xff;

[[gnu::target("avx512f")]] void Avx512Blocks(const LaneInput<16> &in, unsigned char *out) {
  Lanes16 x[16];
  LaneRounds<Lanes16, 16>(in, x);
  __m512i pairs[16], quads[16];
  for (int k = 0; k < 8; ++k) {
    const __m512i a = reinterpret_cast<__m512i>(x[2 * k]);
    const __m512i b = reinterpret_cast<__m512i>(x[2 * k + 1]);
    pairs[2 * k] = _mm512_maskz_unpacklo_epi32(kAll16, a, b);
    pairs[2 * k + 1] = _mm512_maskz_unpackhi_epi32(kAll16, a, b);
  }
  // quads[4 * g + m], 128-bit lane L: words 4 * g to 4 * g + 3 of block 4 * L + m.
  for (int g = 0; g < 4; ++g) {
    quads[4 * g + 0] = _mm512_maskz_unpacklo_epi64(kAll8, pairs[4 * g], pairs[4 * g + 2]);
    quads[4 * g + 1] = _mm512_maskz_unpackhi_epi64(kAll8, pairs[4 * g], pairs[4 * g + 2]);
    quads[4 * g + 2] = _mm512_maskz_unpacklo_epi64(kAll8, pairs[4 * g + 1], pairs[4 * g + 3]);
    quads[4 * g + 3] = _mm512_maskz_unpackhi_epi64(kAll8, pairs[4 * g + 1], pairs[4 * g + 3]);
  }
  for (int m = 0; m < 4; ++m) {
    // Lanes 0-1 of words 0-3 and 4-7, 2-3 of them, and the same for 8-11 and 12-15.
    const __m512i low01 = _mm512_maskz_shuffle_i32x4(kAll16, quads[m], quads[4 + m], 0x44);
    const __m512i low23 = _mm512_maskz_shuffle_i32x4(kAll16, quads[m], quads[4 + m], 0xee);
    const __m512i high01 = _mm512_maskz_shuffle_i32x4(kAll16, quads[8 + m], quads[12 + m], 0x44);
    const __m512i high23 = _mm512_maskz_shuffle_i32x4(kAll16, quads[8 + m], quads[12 + m], 0xee);
    const __m512i blocks[4] = {_mm512_maskz_shuffle_i32x4(kAll16, low01, high01, 0x88),
                               _mm512_maskz_shuffle_i32x4(kAll16, low01, high01, 0xdd),
                               _mm512_maskz_shuffle_i32x4(kAll16, low23, high23, 0x88),
                               _mm512_maskz_shuffle_i32x4(kAll16, low23, high23, 0xdd)};
    for (int lane = 0; lane < 4; ++lane) {
      _mm512_storeu_si512(out + kSalsa20BlockBytes * (4 * lane + m), blocks[lane]);
    }
  }
}

// Makes the blocks kLanes at a time, the last group through a buffer of
// whole groups.
template <size_t kLanes>
void LanePath(void (*blocks)(const LaneInput<kLanes> &, unsigned char *), const unsigned char *key,
              const uint64_t *nonces, size_t count, size_t blocks_per_nonce, unsigned char *out) {
  const size_t total = count * blocks_per_nonce;
  for (size_t first = 0; first < total; first += kLanes) {
    LaneInput<kLanes> in = {};
    memcpy(in.key, key, sizeof in.key);
    const size_t lanes = total - first < kLanes ? total - first : kLanes;
    for (size_t lane = 0; lane < lanes; ++lane) {
      const size_t block = first + lane;
      const uint64_t nonce = nonces[block / blocks_per_nonce];
      in.nonce0[lane] = NonceWord(nonce, 0);
      in.nonce1[lane] = NonceWord(nonce, 1);
      in.counter[lane] = static_cast<uint32_t>(block % blocks_per_nonce);
    }
    unsigned char *to = out + kSalsa20BlockBytes * first;
    if (lanes == kLanes) {
      blocks(in, to);
    } else {
      unsigned char group[kLanes * kSalsa20BlockBytes];
      blocks(in, group);
      memcpy(to, group, lanes * kSalsa20BlockBytes);
      WipeMemory(group, sizeof group);
    }
    WipeMemory(in.key, sizeof in.key);
  }
}

#endif

}  // namespace

bool Salsa20PathRuns(Salsa20Path path) {
  switch (path) {
    case Salsa20Path::kPortable: return true;
#ifdef QUILLO_SALSA20_LANES
    case Salsa20Path::kAvx2: return __builtin_cpu_supports("avx2");
    case Salsa20Path::kAvx512: return __builtin_cpu_supports("avx512f");
#else
    case Salsa20Path::kAvx2:
    case Salsa20Path::kAvx512: return false;
#endif
  }
  return false;
}

Salsa20Path FastestSalsa20Path() {
  static const Salsa20Path fastest = Salsa20PathRuns(Salsa20Path::kAvx512) ? Salsa20Path::kAvx512
                                     : Salsa20PathRuns(Salsa20Path::kAvx2) ? Salsa20Path::kAvx2
                                                                           : Salsa20Path::kPortable;
  return fastest;
}

void MakeSalsa20Blocks(Salsa20Path path, const unsigned char *key, const uint64_t *nonces,
                       size_t count, size_t blocks_per_nonce, unsigned char *out) {
  switch (path) {
#ifdef QUILLO_SALSA20_LANES
    case Salsa20Path::kAvx2:
      LanePath<8>(Avx2Blocks, key, nonces, count, blocks_per_nonce, out);
      return;
    case Salsa20Path::kAvx512:
      LanePath<16>(Avx512Blocks, key, nonces, count, blocks_per_nonce, out);
      return;
#endif
    default: PortableBlocks(key, nonces, count, blocks_per_nonce, out); return;
  }
}

}  // namespace quillo::zmtp
