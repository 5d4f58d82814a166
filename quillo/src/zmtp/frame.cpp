// frame.cpp: the wire form of one ZMTP frame.
#include "zmtp/mechanism.h"

namespace quillo::zmtp {

void AppendFrame(uint8_t flags, std::string_view body, std::string *out) {
  AppendFrameHeader(flags, body.size(), out);
  out->append(body);
}

// Chooses the size form itself, overriding any LONG bit in `flags`: a body of 255 bytes gets one
// size byte, a body of 256 gets eight, high byte first, ending 01 00.
void AppendFrameHeader(uint8_t flags, uint64_t size, std::string *out) {
  if (size > 255) {
    out->push_back(static_cast<char>(flags | kFlagLong));
    for (int shift = 56; shift >= 0; shift -= 8) out->push_back(static_cast<char>(size >> shift));
  } else {
    out->push_back(static_cast<char>(flags & ~kFlagLong));
    out->push_back(static_cast<char>(size));
  }
}

}  // namespace quillo::zmtp
