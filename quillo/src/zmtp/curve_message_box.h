// curve_message_box.h: the boxes of one direction's MESSAGE commands.
//
// A MESSAGE is crypto_box'ed (XSalsa20 and Poly1305, under the shared key
// of the two transient keys) with a 24-byte nonce of which the first 16
// bytes never change: "CurveZMQMESSAGEC" from the client, "...S" from the
// server. XSalsa20 first derives a key from those 16 bytes (HSalsa20), then
// runs Salsa20 under it with the last 8. Done once per connection, that
// first step costs a message nothing, which saves a third of sealing a
// small part. The bytes are exactly crypto_box_detached_afternm's.
#ifndef QUILLO_ZMTP_CURVE_MESSAGE_BOX_H_
#define QUILLO_ZMTP_CURVE_MESSAGE_BOX_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace quillo::zmtp {

class CurveMessageBox {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kNoncePrefixBytes = 16;
  static constexpr size_t kShortNonceBytes = 8;
  static constexpr size_t kMacBytes = 16;

  CurveMessageBox() = default;
  ~CurveMessageBox();
  CurveMessageBox(const CurveMessageBox &) = delete;
  CurveMessageBox &operator=(const CurveMessageBox &) = delete;

  // Keys the box: `shared` from crypto_box_beforenm, `prefix` the 16 bytes
  // that open every nonce of this direction.
  void Init(const unsigned char *shared, std::string_view prefix);

  // Seals `size` bytes at `text` in place and writes their MAC.
  void Seal(const unsigned char *short_nonce, unsigned char *text, size_t size,
            unsigned char *mac) const;

  // Checks the MAC of `size` bytes at `box` and opens them to `text`;
  // false, with nothing written, when the MAC does not match.
  bool Open(const unsigned char *short_nonce, const unsigned char *box, size_t size,
            const unsigned char *mac, unsigned char *text) const;

 private:
  std::array<unsigned char, kKeyBytes> subkey_{};  // HSalsa20 of the shared key and the prefix
};

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_CURVE_MESSAGE_BOX_H_
