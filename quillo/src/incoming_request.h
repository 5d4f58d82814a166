// incoming_request.h: a request as the server received it, checked against the
// framing of wire.h before any handler sees it.
//
// The items are views into the received body, so the body must outlive the
// request. Every check that a hostile or confused peer can fail is made
// here, once; the pops then only compare kinds and lengths.
#ifndef QUILLO_INCOMING_REQUEST_H_
#define QUILLO_INCOMING_REQUEST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quillo_protocol.h"

namespace quillo {

struct Item {
  int kind;  // QUILLO_ITEM_PARAM or QUILLO_ITEM_STRING
  const unsigned char *data;
  size_t size;
};

struct IncomingRequest {
  uint32_t id = 0;  // echoed in the reply; 0 until the header is read
  std::string_view procedure;
  std::array<Item, QUILLO_ITEMS_MAX> items{};
  size_t item_count = 0;
};

// Why a request is refused: a reply status of quillo_protocol.h and its code.
struct Verdict {
  int32_t status = QUILLO_OK;
  int32_t code = 0;
};

// Frames from the delimiter on: [empty] [body]. A request of more frames is
// malformed; the caller keeps at most one frame beyond the two. The items
// point into the frames' bytes.
Verdict ParseRequest(std::span<const std::string_view> frames, IncomingRequest *request);

}  // namespace quillo

#endif  // QUILLO_INCOMING_REQUEST_H_
