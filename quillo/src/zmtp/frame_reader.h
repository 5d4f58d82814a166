// frame_reader.h: takes ZMTP 3 frames off the front of received bytes.
//
//   flags   1 byte: MORE (0x01), LONG (0x02), COMMAND (0x04); the rest must be 0
//   size    1 byte, or 8 in network order with LONG
//   body    size bytes
//
// A declared size is judged against the bound as soon as the header has
// come, before a byte of the body is waited for or held, so a peer cannot
// make the server keep more than the bound by announcing a huge frame.
#ifndef QUILLO_ZMTP_FRAME_READER_H_
#define QUILLO_ZMTP_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillo::zmtp {

struct Frame {
  uint8_t flags = 0;
  std::string_view body;  // a view into the bytes read from
};

enum class FrameCheck {
  kIncomplete,  // the frame has not all come
  kFrame,       // *frame is set, and *used the bytes it took
  kTooLarge,    // its body is over the bound
  kMalformed,   // reserved flags are set
};

// Reads the frame at the front of `bytes`, whose body may be at most `max_body`.
FrameCheck ReadFrame(std::string_view bytes, uint64_t max_body, Frame *frame, size_t *used);

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_FRAME_READER_H_
