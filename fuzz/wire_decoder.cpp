// wire_decoder.cpp: fuzzes libquillo's two decoders of a message body, the
// server's reading of a request and the client's reading of a reply.
//
// An input is one body, handed to both as the frames [empty] [body] that a
// socket delivers. Neither may read out of bounds, and what either accepts
// must be exactly what the encoders write: each accepted body is encoded
// again from what was decoded and compared with the input, byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zmq.hpp>

#include "client_messages.h"
#include "connection.h"
#include "incoming_request.h"
#include "wire.h"

namespace {

using Frames = std::vector<zmq::message_t>;

Frames AsMessage(const uint8_t *data, size_t size) {
  Frames frames;
  frames.emplace_back();
  frames.emplace_back(data, size);
  return frames;
}

bool SameBytes(const std::string &encoded, const uint8_t *data, size_t size) {
  return encoded.size() == size && std::memcmp(encoded.data(), data, size) == 0;
}

void CheckItemBounds(int kind, size_t size) {
  if (kind != QUILLO_ITEM_PARAM && kind != QUILLO_ITEM_STRING) abort();
  if (size > QUILLO_ITEM_MAX) abort();
}

std::string EncodedHeader(quillo::wire::Kind kind, uint32_t id) {
  unsigned char header[quillo::wire::kHeaderSize];
  quillo::wire::EncodeHeader(kind, id, header);
  return std::string(reinterpret_cast<const char *>(header), sizeof header);
}

void FuzzRequest(const uint8_t *data, size_t size) {
  const std::string_view frames[] = {{}, {reinterpret_cast<const char *>(data), size}};
  quillo::IncomingRequest request;
  if (quillo::ParseRequest(frames, &request).status != QUILLO_OK) return;
  if (request.item_count > QUILLO_ITEMS_MAX) abort();
  if (!quillo::wire::IsProcedureName(request.procedure)) abort();
  std::string encoded = EncodedHeader(quillo::wire::Kind::kRequest, request.id);
  encoded.push_back(static_cast<char>(request.procedure.size()));
  encoded.append(request.procedure);
  for (size_t i = 0; i < request.item_count; ++i) {
    const quillo::Item &item = request.items[i];
    CheckItemBounds(item.kind, item.size);
    quillo::wire::AppendItem(&encoded, item.kind, item.data, item.size);
  }
  if (!SameBytes(encoded, data, size)) abort();
}

void FuzzReply(const uint8_t *data, size_t size) {
  const Frames frames = AsMessage(data, size);
  uint32_t id = 0;
  quillo_reply reply;
  if (quillo::DecodeReply(frames, &id, &reply) != QUILLO_OK) return;
  std::string encoded = EncodedHeader(quillo::wire::Kind::kReply, id);
  unsigned char status[quillo::wire::kStatusSize];
  quillo::wire::EncodeStatus(reply.status, reply.code, status);
  encoded.append(reinterpret_cast<const char *>(status), sizeof status);
  for (const quillo::ReplyItem &item : reply.items) {
    CheckItemBounds(item.kind, item.bytes.size());
    quillo::wire::AppendItem(&encoded, item.kind, item.bytes.data(), item.bytes.size());
  }
  if (!SameBytes(encoded, data, size)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzRequest(data, size);
  FuzzReply(data, size);
  return 0;
}
