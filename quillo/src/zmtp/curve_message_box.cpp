// curve_message_box.cpp: see curve_message_box.h. The layout is that of
// crypto_secretbox: the first 32 bytes of the Salsa20 stream key Poly1305,
// the rest of the stream, from byte 32 on, is laid over the text. Short
// stretches of stream are made a block at a time with the block function,
// long ones by libsodium's stream.
#include "zmtp/curve_message_box.h"

#include <sodium.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

#include "curve_key.h"

namespace quillo::zmtp {
namespace {

constexpr size_t kPolyKeyBytes = crypto_onetimeauth_poly1305_KEYBYTES;
constexpr size_t kBlockBytes = 64;  // one Salsa20 block: the Poly1305 key and 32 bytes of text
constexpr size_t kFirstTextBytes = kBlockBytes - kPolyKeyBytes;

static_assert(crypto_box_MACBYTES == CurveMessageBox::kMacBytes);
static_assert(crypto_stream_salsa20_NONCEBYTES == CurveMessageBox::kShortNonceBytes);
static_assert(crypto_core_hsalsa20_INPUTBYTES == CurveMessageBox::kNoncePrefixBytes);

// Below this many bytes libsodium's Salsa20 stream costs more than its
// block function called once a block (about 230 ns against 100 ns a block
// here, 0.5 ns a byte for the stream on long runs).
constexpr size_t kLongStreamBytes = 256;

// Block `counter` of the Salsa20 stream: the block function of the nonce
// and the counter (little-endian), as crypto_stream_salsa20 computes it.
void StreamBlock(const unsigned char *short_nonce, uint64_t counter, const unsigned char *subkey,
                 unsigned char *block) {
  unsigned char input[crypto_core_salsa20_INPUTBYTES];
  memcpy(input, short_nonce, CurveMessageBox::kShortNonceBytes);
  for (size_t i = 0; i < 8; ++i) input[8 + i] = static_cast<unsigned char>(counter >> (8 * i));
  crypto_core_salsa20(block, input, subkey, nullptr);
}

// Lays the stream from its second block on over `size` bytes of `from`.
void XorRest(const unsigned char *short_nonce, const unsigned char *subkey,
             const unsigned char *from, unsigned char *to, size_t size) {
  if (size >= kLongStreamBytes) {
    crypto_stream_salsa20_xor_ic(to, from, size, short_nonce, 1, subkey);
    return;
  }
  unsigned char block[kBlockBytes];
  for (size_t done = 0, counter = 1; done < size; done += kBlockBytes, ++counter) {
    StreamBlock(short_nonce, counter, subkey, block);
    const size_t count = std::min(kBlockBytes, size - done);
    for (size_t i = 0; i < count; ++i) to[done + i] = from[done + i] ^ block[i];
  }
  WipeMemory(block, sizeof block);
}

// The first block of the stream for this nonce, wiped when it goes.
class FirstBlock {
 public:
  FirstBlock(const unsigned char *short_nonce, const unsigned char *subkey) {
    StreamBlock(short_nonce, 0, subkey, bytes_);
  }
  ~FirstBlock() { WipeMemory(bytes_, sizeof bytes_); }
  const unsigned char *poly_key() const { return bytes_; }
  unsigned char text_stream(size_t i) const { return bytes_[kPolyKeyBytes + i]; }

 private:
  unsigned char bytes_[kBlockBytes];
};

}  // namespace

CurveMessageBox::~CurveMessageBox() { WipeMemory(subkey_.data(), subkey_.size()); }

void CurveMessageBox::Init(const unsigned char *shared, std::string_view prefix) {
  crypto_core_hsalsa20(subkey_.data(), reinterpret_cast<const unsigned char *>(prefix.data()),
                       shared, nullptr);
}

void CurveMessageBox::Seal(const unsigned char *short_nonce, unsigned char *text, size_t size,
                           unsigned char *mac) const {
  const FirstBlock block(short_nonce, subkey_.data());
  const size_t first = std::min(size, kFirstTextBytes);
  for (size_t i = 0; i < first; ++i) text[i] ^= block.text_stream(i);
  XorRest(short_nonce, subkey_.data(), text + first, text + first, size - first);
  crypto_onetimeauth_poly1305(mac, text, size, block.poly_key());
}

bool CurveMessageBox::Open(const unsigned char *short_nonce, const unsigned char *box, size_t size,
                           const unsigned char *mac, unsigned char *text) const {
  const FirstBlock block(short_nonce, subkey_.data());
  if (crypto_onetimeauth_poly1305_verify(mac, box, size, block.poly_key()) != 0) return false;
  const size_t first = std::min(size, kFirstTextBytes);
  for (size_t i = 0; i < first; ++i) text[i] = box[i] ^ block.text_stream(i);
  XorRest(short_nonce, subkey_.data(), box + first, text + first, size - first);
  return true;
}

}  // namespace quillo::zmtp
