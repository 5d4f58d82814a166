// greeting.h: the 64 bytes each side of a ZMTP 3 connection sends first.
//
//   signature   0xFF, 8 bytes of padding, 0x7F
//   version     major 3, minor 1
//   mechanism   its name, padded with NULs to 20 bytes
//   as-server   1 from a server
//   filler      31 NULs
//
// The server sends its greeting whole at accept; the peer's arrives in
// pieces, and each piece is judged as it comes, so that a peer speaking
// another protocol or mechanism is closed on its first wrong byte.
#ifndef QUILLO_ZMTP_GREETING_H_
#define QUILLO_ZMTP_GREETING_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::zmtp {

constexpr size_t kGreetingSize = 64;

// Appends the server's greeting for the mechanism named.
void AppendGreeting(std::string_view mechanism, std::string *out);

enum class GreetingCheck {
  kIncomplete,  // right so far; more bytes are needed
  kAccepted,    // all 64 bytes came, and they fit
  kRefused,     // another protocol, major version or mechanism: close
};

// Judges the first bytes.size() bytes of a peer's greeting (at most 64).
GreetingCheck CheckGreeting(std::string_view bytes, std::string_view mechanism);

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_GREETING_H_
