// incoming_request.cpp: checking a received request; see incoming_request.h.
#include "incoming_request.h"

#include <cstring>

#include "wire.h"

namespace quillo {
namespace {

constexpr Verdict kMalformed{QUILLO_ERR_MALFORMED, 0};

Verdict ParseItem(const zmq::message_t &frame, Item *item) {
  if (frame.size() < wire::kTagSize) return kMalformed;
  const auto *bytes = static_cast<const unsigned char *>(frame.data());
  const int kind = bytes[0];
  if (kind != QUILLO_ITEM_PARAM && kind != QUILLO_ITEM_STRING) return kMalformed;
  const size_t size = frame.size() - wire::kTagSize;
  if (size > QUILLO_ITEM_MAX) return {QUILLO_ERR_ITEM_SIZE, 0};
  const unsigned char *data = bytes + wire::kTagSize;
  // A text with a NUL inside could not be handed to a handler whole.
  if (kind == QUILLO_ITEM_STRING && std::memchr(data, '\0', size) != nullptr) return kMalformed;
  *item = Item{kind, data, size};
  return {};
}

}  // namespace

Verdict ParseRequest(std::span<const zmq::message_t> frames, IncomingRequest *request) {
  if (frames.size() < 2 || frames[0].size() != 0) return kMalformed;
  const auto header = wire::DecodeHeader(frames[1].data(), frames[1].size());
  if (!header) return kMalformed;
  request->id = header->id;
  if (header->version != QUILLO_PROTOCOL_VERSION) return {QUILLO_ERR_VERSION, QUILLO_PROTOCOL_VERSION};
  if (header->kind != wire::Kind::kRequest) return kMalformed;
  if (frames.size() < wire::kRequestLeadFrames) return kMalformed;

  const std::string_view name(frames[2].data<char>(), frames[2].size());
  if (!wire::IsProcedureName(name)) return kMalformed;
  request->procedure = name;

  const auto items = frames.subspan(wire::kRequestLeadFrames);
  if (items.size() > QUILLO_ITEMS_MAX) return {QUILLO_ERR_TOO_MANY, 0};
  for (size_t i = 0; i < items.size(); ++i) {
    const Verdict verdict = ParseItem(items[i], &request->items[i]);
    if (verdict.status != QUILLO_OK) return verdict;
  }
  request->item_count = items.size();
  return {};
}

}  // namespace quillo
