// curve_message_box.cpp: see curve_message_box.h. The layout is that of
// crypto_secretbox: the first 32 bytes of the Salsa20 stream key Poly1305,
// the rest of the stream, from byte 32 on, is laid over the text.
#include "zmtp/curve_message_box.h"

#include <sodium.h>
#include <string.h>

#include <algorithm>

#include "curve_key.h"

namespace quillo::zmtp {
namespace {

constexpr size_t kPolyKeyBytes = crypto_onetimeauth_poly1305_KEYBYTES;
constexpr size_t kBlockBytes = 64;  // one Salsa20 block: the Poly1305 key and 32 bytes of text
constexpr size_t kFirstTextBytes = kBlockBytes - kPolyKeyBytes;

static_assert(crypto_box_MACBYTES == CurveMessageBox::kMacBytes);
static_assert(crypto_stream_salsa20_NONCEBYTES == CurveMessageBox::kShortNonceBytes);
static_assert(crypto_core_hsalsa20_INPUTBYTES == CurveMessageBox::kNoncePrefixBytes);

// The first block of the stream for this nonce, wiped when it goes.
class FirstBlock {
 public:
  FirstBlock(const unsigned char *short_nonce, const unsigned char *subkey) {
    crypto_stream_salsa20(bytes_, sizeof bytes_, short_nonce, subkey);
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
  if (size > first) {
    crypto_stream_salsa20_xor_ic(text + first, text + first, size - first, short_nonce, 1,
                                 subkey_.data());
  }
  crypto_onetimeauth_poly1305(mac, text, size, block.poly_key());
}

bool CurveMessageBox::Open(const unsigned char *short_nonce, const unsigned char *box, size_t size,
                           const unsigned char *mac, unsigned char *text) const {
  const FirstBlock block(short_nonce, subkey_.data());
  if (crypto_onetimeauth_poly1305_verify(mac, box, size, block.poly_key()) != 0) return false;
  const size_t first = std::min(size, kFirstTextBytes);
  for (size_t i = 0; i < first; ++i) text[i] = box[i] ^ block.text_stream(i);
  if (size > first) {
    crypto_stream_salsa20_xor_ic(text + first, box + first, size - first, short_nonce, 1,
                                 subkey_.data());
  }
  return true;
}

}  // namespace quillo::zmtp
