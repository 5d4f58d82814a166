// zmtp_stream.cpp: fuzzes the server's reading of what a peer sends: the
// greeting, the NULL handshake, frames and the parts of messages, and each
// whole message as a request.
//
// An input's first byte sets the size of the pieces the rest arrives in,
// as reads from a socket cut it; the stream must take any bytes without
// reading out of bounds, keep no part over its bound, never let an
// unfinished message pass its limit unreported, and answer the same in
// any pieces.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "incoming_request.h"
#include "zmtp/null_mechanism.h"
#include "zmtp/peer_stream.h"

namespace {

constexpr uint64_t kMaxPart = 4096;
constexpr uint64_t kMessageLimit = 16384;

class Sink : public quillo::zmtp::MessageSink {
 public:
  bool MayTakeMessage() override { return true; }
  bool OnMessage(std::span<const std::string_view> parts) override {
    if (parts.empty() || parts.size() > quillo::zmtp::kKeptParts) abort();
    std::string record;
    for (std::string_view part : parts) {
      if (part.size() > kMaxPart) abort();
      record.append(std::to_string(part.size())).append(":").append(part);
    }
    quillo::IncomingRequest request;
    (void)quillo::ParseRequest(parts, &request);
    messages.push_back(std::move(record));
    return true;
  }
  std::vector<std::string> messages;
};

// Answers what the stream made of the bytes, fed `piece` bytes at a time.
std::vector<std::string> Read(std::string_view bytes, size_t piece, std::string *out,
                              quillo::zmtp::PeerStream::Status *status) {
  quillo::zmtp::PeerStream stream(std::make_unique<quillo::zmtp::NullMechanism>(), kMaxPart,
                                  kMessageLimit);
  Sink sink;
  std::string pending;
  *status = quillo::zmtp::PeerStream::Status::kOpen;
  for (size_t at = 0; at < bytes.size() && *status == quillo::zmtp::PeerStream::Status::kOpen;
       at += piece) {
    pending.append(bytes.substr(at, piece));
    pending.erase(0, stream.Consume(pending, sink, out, status));
    if (*status == quillo::zmtp::PeerStream::Status::kOpen &&
        stream.message_bytes() > kMessageLimit)
      abort();
  }
  return sink.messages;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 97;
  const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string out_whole;
  std::string out_pieces;
  quillo::zmtp::PeerStream::Status whole;
  quillo::zmtp::PeerStream::Status pieces;
  const std::vector<std::string> at_once = Read(bytes, bytes.size() + 1, &out_whole, &whole);
  const std::vector<std::string> in_pieces = Read(bytes, piece, &out_pieces, &pieces);
  if (at_once != in_pieces || out_whole != out_pieces || whole != pieces) abort();
  return 0;
}
