// curve_key.h: one CURVE key (public or secret) held in memory.
//
// The 32 bytes are wiped when the key is destroyed or replaced, so that a
// secret key read from its file does not linger in freed memory. Keys are
// compared in constant time: the authenticator compares peers' keys against
// the accepted ones.
#ifndef QUILLO_CURVE_KEY_H_
#define QUILLO_CURVE_KEY_H_

#include <string.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace quillo {

class CurveKey {
 public:
  static constexpr size_t kBytes = 32;
  // A key in the Z85 text form, terminator not counted.
  static constexpr size_t kTextSize = 40;

  CurveKey() = default;
  CurveKey(const CurveKey &other) = default;
  CurveKey &operator=(const CurveKey &other);
  ~CurveKey();

  // False, leaving the key unset, for a text that is not 40 Z85 characters.
  bool FromText(std::string_view text);
  // False, leaving the key unset, for anything but 32 bytes.
  bool FromBytes(const void *data, size_t size);
  // The public key that belongs to this secret key.
  bool PublicOf(const CurveKey &secret);

  bool empty() const { return !set_; }
  const unsigned char *data() const { return bytes_.data(); }
  bool operator==(const CurveKey &other) const;

 private:
  void Wipe();

  std::array<unsigned char, kBytes> bytes_{};
  bool set_ = false;
};

// The Z85 text of a key, wiped when it goes; for the key tool to write a file.
class CurveKeyText {
 public:
  CurveKeyText() = default;
  CurveKeyText(const CurveKeyText &) = delete;
  CurveKeyText &operator=(const CurveKeyText &) = delete;
  ~CurveKeyText();

  char *buffer() { return text_.data(); }
  std::string_view view() const { return {text_.data(), CurveKey::kTextSize}; }

 private:
  std::array<char, CurveKey::kTextSize + 1> text_{};
};

// Overwrites memory in a way the compiler may not drop as a dead store: the
// empty asm says that the zeros are read. Inline, because the message boxes
// wipe a little stream for every part.
inline void WipeMemory(void *data, size_t size) {
  memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

}  // namespace quillo

#endif  // QUILLO_CURVE_KEY_H_
