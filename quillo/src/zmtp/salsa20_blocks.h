// salsa20_blocks.h: many blocks of Salsa20's stream made at once.
//
// A MESSAGE's box needs the first one or two blocks of the Salsa20 stream
// of its nonce, and the nonces of one direction count up by one. So the
// blocks of the next few nonces can be made together: the block function
// runs on one 32-bit word of every block at a time, 8 blocks to an AVX2
// register or 16 to an AVX-512 one, where a block made alone costs about
// as much as 16 made in AVX-512 lanes. Which of these paths runs is chosen
// by what the CPU has, at run time; the portable path is libsodium's block
// function, one block at a time, and gives the same bytes.
#ifndef QUILLO_ZMTP_SALSA20_BLOCKS_H_
#define QUILLO_ZMTP_SALSA20_BLOCKS_H_

#include <cstddef>
#include <cstdint>

namespace quillo::zmtp {

enum class Salsa20Path { kPortable, kAvx2, kAvx512 };

// The widest path this CPU runs.
Salsa20Path FastestSalsa20Path();
// Whether this CPU runs `path`.
bool Salsa20PathRuns(Salsa20Path path);
// Whether `path` makes blocks in lanes (any but the portable one).
inline bool Salsa20PathHasLanes(Salsa20Path path) { return path != Salsa20Path::kPortable; }

constexpr size_t kSalsa20BlockBytes = 64;
constexpr size_t kSalsa20KeyBytes = 32;
// The most blocks one call makes.
constexpr size_t kSalsa20MaxBlocks = 16;

// Makes blocks 0 to `blocks_per_nonce` - 1 of the Salsa20 stream under
// `key` for each of the `count` nonces, whose 8 bytes are each value of
// `nonces` in big-endian order (as CURVE's short nonces are). The block b
// of nonce i goes to out + 64 * (i * blocks_per_nonce + b). `path` must run
// here, and count * blocks_per_nonce be at most kSalsa20MaxBlocks.
void MakeSalsa20Blocks(Salsa20Path path, const unsigned char *key, const uint64_t *nonces,
                       size_t count, size_t blocks_per_nonce, unsigned char *out);

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_SALSA20_BLOCKS_H_
