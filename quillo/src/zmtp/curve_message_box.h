// curve_message_box.h: the boxes of one direction's MESSAGE commands.
//
// A MESSAGE is crypto_box'ed (XSalsa20 and Poly1305, under the shared key
// of the two transient keys) with a 24-byte nonce of which the first 16
// bytes never change: "CurveZMQMESSAGEC" from the client, "...S" from the
// server. XSalsa20 first derives a key from those 16 bytes (HSalsa20), then
// runs Salsa20 under it with the last 8. Done once per connection, that
// first step costs a message nothing. The bytes are exactly
// crypto_box_detached_afternm's.
//
// The last 8 bytes are a counter that goes up by one a message, so the box
// makes the first blocks of the stream of the next kAheadNonces nonces
// together, in SIMD lanes (salsa20_blocks.h), and uses them as the messages
// come. A nonce it did not make ahead (one that skips, or one that comes
// back) makes its own blocks; the next nonce after it makes a new batch. A
// short text's Poly1305 tag is computed here too (poly1305.h).
#ifndef QUILLO_ZMTP_CURVE_MESSAGE_BOX_H_
#define QUILLO_ZMTP_CURVE_MESSAGE_BOX_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "zmtp/salsa20_blocks.h"

namespace quillo::zmtp {

class CurveMessageBox {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kNoncePrefixBytes = 16;
  static constexpr size_t kShortNonceBytes = 8;
  static constexpr size_t kMacBytes = 16;
  // What is made ahead: the first kAheadBlocks blocks (the Poly1305 key and
  // the first 96 bytes of text) of each of the next kAheadNonces nonces,
  // 1 KiB of stream a box (2 KiB a connection), allocated by Init.
  static constexpr size_t kAheadNonces = 8;
  static constexpr size_t kAheadBlocks = 2;
  static_assert(kAheadNonces * kAheadBlocks <= kSalsa20MaxBlocks);

  CurveMessageBox() = default;
  ~CurveMessageBox();
  CurveMessageBox(const CurveMessageBox &) = delete;
  CurveMessageBox &operator=(const CurveMessageBox &) = delete;

  // Keys the box: `shared` from crypto_box_beforenm, `prefix` the 16 bytes
  // that open every nonce of this direction. `path` (one that runs on this
  // CPU) makes the stream; the portable one makes nothing ahead.
  void Init(const unsigned char *shared, std::string_view prefix,
            Salsa20Path path = FastestSalsa20Path());

  // Seals `size` bytes at `text` in place and writes their MAC.
  void Seal(const unsigned char *short_nonce, unsigned char *text, size_t size, unsigned char *mac);

  // Checks the MAC of `size` bytes at `box` and opens them to `text`;
  // false, with nothing written, when the MAC does not match.
  bool Open(const unsigned char *short_nonce, const unsigned char *box, size_t size,
            const unsigned char *mac, unsigned char *text);

 private:
  static constexpr size_t kAheadBytes = kAheadBlocks * kSalsa20BlockBytes;
  using AheadBlocks = std::array<unsigned char, kAheadNonces * kAheadBytes>;

  // The first kAheadBlocks blocks of the stream of `nonce` when they were
  // made ahead (or are made now, in a new batch, because `nonce` follows
  // the last one asked for), else null. Each is handed out once.
  unsigned char *TakeAhead(uint64_t nonce);
  void MakeAhead(uint64_t first_nonce);

  std::array<unsigned char, kKeyBytes> subkey_{};  // HSalsa20 of the shared key and the prefix
  Salsa20Path path_ = Salsa20Path::kPortable;
  std::unique_ptr<AheadBlocks> ahead_;  // as secret as the key; none on the portable path
  uint64_t ahead_first_ = 0;            // the nonce of ahead_'s first blocks
  uint32_t ahead_left_ = 0;             // bit i: the blocks of ahead_first_ + i are still there
  uint64_t last_asked_ = 0;             // the nonce TakeAhead was last asked for
  bool asked_ = false;
};

// The 8 bytes that end a nonce, a counter in network byte order.
inline void PutShortNonce(uint64_t value, unsigned char *at) {
  for (size_t i = 0; i < CurveMessageBox::kShortNonceBytes; ++i)
    at[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
}
inline uint64_t ReadShortNonce(const unsigned char *at) {
  uint64_t value = 0;
  for (size_t i = 0; i < CurveMessageBox::kShortNonceBytes; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_CURVE_MESSAGE_BOX_H_
