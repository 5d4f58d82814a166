// incoming_request.cpp: checking a received request; see incoming_request.h.
#include "incoming_request.h"

#include <cstring>

#include "wire.h"

namespace quillo {
namespace {

// Turns received frames into an IncomingRequest, or into a Verdict that says why not. ParseRequest
// walks the body with one offset, through header, name length, name and items, and checks that
// each part's bytes are there before it reads them. It fills the request as it goes, so a refused
// one may be partly filled.
constexpr Verdict kMalformed{QUILLO_ERR_MALFORMED, 0};

Verdict CheckItem(const wire::ItemReader::Item &item) {
  if (item.kind != QUILLO_ITEM_PARAM && item.kind != QUILLO_ITEM_STRING) return kMalformed;
  if (item.size > QUILLO_ITEM_MAX) return {QUILLO_ERR_ITEM_SIZE, 0};
  // A text with a NUL inside could not be handed to a handler whole.
  if (item.kind == QUILLO_ITEM_STRING && std::memchr(item.data, '\0', item.size) != nullptr)
    return kMalformed;
  return {};
}

}  // namespace

Verdict ParseRequest(std::span<const std::string_view> frames, IncomingRequest *request) {
  if (frames.size() < wire::kMessageFrames || !frames[0].empty()) return kMalformed;
  const std::string_view body = frames[1];
  const auto *bytes = reinterpret_cast<const unsigned char *>(body.data());
  const auto header = wire::DecodeHeader(bytes, body.size());
  if (!header) return kMalformed;
  // Stored before the checks below, so that a refusal for version or kind still leaves the caller
  // the id to echo.
  request->id = header->id;
  // Judged before kind and frame count, so a peer of another version learns ours instead of
  // hearing only that it is malformed.
  if (header->version != QUILLO_PROTOCOL_VERSION)
    return {QUILLO_ERR_VERSION, QUILLO_PROTOCOL_VERSION};
  if (header->kind != wire::Kind::kRequest) return kMalformed;
  if (frames.size() != wire::kMessageFrames) return kMalformed;

  size_t at = wire::kHeaderSize;
  if (body.size() < at + wire::kNameLengthSize) return kMalformed;
  const size_t name_size = bytes[at];
  at += wire::kNameLengthSize;
  // The check above keeps at within the body, so the subtraction cannot wrap. With 5 bytes left, a
  // name length of 9 is refused here.
  if (body.size() - at < name_size) return kMalformed;
  const std::string_view name(reinterpret_cast<const char *>(bytes + at), name_size);
  if (!wire::IsProcedureName(name)) return kMalformed;
  request->procedure = name;
  at += name_size;

  wire::ItemReader reader(bytes + at, body.size() - at);
  size_t count = 0;
  while (!reader.done()) {
    const auto item = reader.Next();
    if (!item) return kMalformed;
    // Tested before the store: items has QUILLO_ITEMS_MAX slots, and one item more would be
    // written past the end.
    if (count == QUILLO_ITEMS_MAX) return {QUILLO_ERR_TOO_MANY, 0};
    if (const Verdict verdict = CheckItem(*item); verdict.status != QUILLO_OK) return verdict;
    request->items[count++] = Item{item->kind, item->data, item->size};
  }
  request->item_count = count;
  return {};
}

}  // namespace quillo
