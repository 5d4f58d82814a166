// greeting.cpp: see greeting.h.
#include "zmtp/greeting.h"

#include <algorithm>

namespace quillo::zmtp {
namespace {

constexpr size_t kSignatureEnd = 9;  // the signature's last byte
constexpr size_t kMajorAt = 10;
constexpr size_t kMechanismAt = 12;
constexpr size_t kMechanismSize = 20;
constexpr size_t kAsServerAt = 32;
constexpr char kMajor = 3;
constexpr char kMinor = 1;

}  // namespace

void AppendGreeting(std::string_view mechanism, std::string *out) {
  const size_t start = out->size();
  out->append(kGreetingSize, '\0');
  char *greeting = out->data() + start;
  greeting[0] = static_cast<char>(0xFF);
  greeting[kSignatureEnd] = 0x7F;
  greeting[kMajorAt] = kMajor;
  greeting[kMajorAt + 1] = kMinor;
  std::copy_n(mechanism.data(), std::min(mechanism.size(), kMechanismSize),
              greeting + kMechanismAt);
  greeting[kAsServerAt] = 1;
}

// The padding, the minor version, as-server and the filler are not judged:
// ZMTP 3.0 and 3.1 peers both fit, and a client may fill them as it likes.
GreetingCheck CheckGreeting(std::string_view bytes, std::string_view mechanism) {
  const size_t size = std::min(bytes.size(), kGreetingSize);
  if (size > 0 && static_cast<unsigned char>(bytes[0]) != 0xFF) return GreetingCheck::kRefused;
  // Bit 0 of the signature's last byte marks ZMTP 2 and later; 3 sends 0x7F.
  if (size > kSignatureEnd && (bytes[kSignatureEnd] & 1) == 0) return GreetingCheck::kRefused;
  if (size > kMajorAt && bytes[kMajorAt] != kMajor) return GreetingCheck::kRefused;
  for (size_t i = kMechanismAt; i < std::min(size, kMechanismAt + kMechanismSize); ++i) {
    const size_t at = i - kMechanismAt;
    const char expected = at < mechanism.size() ? mechanism[at] : '\0';
    if (bytes[i] != expected) return GreetingCheck::kRefused;
  }
  return size == kGreetingSize ? GreetingCheck::kAccepted : GreetingCheck::kIncomplete;
}

}  // namespace quillo::zmtp
