// poly1305.h: the Poly1305 authenticator of a MESSAGE's box, cheap for
// short texts.
//
// Most parts a host seals or opens are a few dozen bytes, where the cost of
// libsodium's authenticator is mostly its setting up for long texts. Short
// texts are authenticated here with three 44-bit limbs and 128-bit
// products; long ones (kPoly1305LongBytes and more) go to libsodium. The
// tag is the same either way.
#ifndef QUILLO_ZMTP_POLY1305_H_
#define QUILLO_ZMTP_POLY1305_H_

#include <cstddef>

namespace quillo::zmtp {

constexpr size_t kPoly1305KeyBytes = 32;
constexpr size_t kPoly1305TagBytes = 16;
constexpr size_t kPoly1305LongBytes = 256;

// Writes the tag of `size` bytes at `text` under the one-time `key`.
void Poly1305(const unsigned char *key, const unsigned char *text, size_t size, unsigned char *tag);

// Whether `tag` is the tag of the text, compared in constant time.
bool Poly1305Verify(const unsigned char *key, const unsigned char *text, size_t size,
                    const unsigned char *tag);

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_POLY1305_H_
