// frame_reader.cpp: see frame_reader.h.
#include "zmtp/frame_reader.h"

#include "zmtp/mechanism.h"

namespace quillo::zmtp {
namespace {

constexpr uint8_t kKnownFlags = kFlagMore | kFlagLong | kFlagCommand;
constexpr size_t kLongSizeBytes = 8;

}  // namespace

// Writes *frame and *used only when it returns kFrame, so after kIncomplete the caller can try
// again from the same first byte with more bytes.
FrameCheck ReadFrame(std::string_view bytes, uint64_t max_body, Frame *frame, size_t *used) {
  if (bytes.empty()) return FrameCheck::kIncomplete;
  const auto flags = static_cast<uint8_t>(bytes[0]);
  // Needs the first byte alone, so a reserved bit is refused before any size byte has come.
  if ((flags & ~kKnownFlags) != 0) return FrameCheck::kMalformed;
  const size_t header = 1 + ((flags & kFlagLong) != 0 ? kLongSizeBytes : 1);
  if (bytes.size() < header) return FrameCheck::kIncomplete;
  uint64_t size = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bits where char
  // is signed.
  for (size_t i = 1; i < header; ++i) size = size << 8 | static_cast<unsigned char>(bytes[i]);
  if (size > max_body) return FrameCheck::kTooLarge;
  // Within the bound, and so far below what the sum could overflow.
  if (bytes.size() - header < size) return FrameCheck::kIncomplete;
  frame->flags = flags;
  frame->body = bytes.substr(header, static_cast<size_t>(size));
  *used = header + static_cast<size_t>(size);
  return FrameCheck::kFrame;
}

}  // namespace quillo::zmtp
