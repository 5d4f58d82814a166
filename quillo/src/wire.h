// wire.h: the framing shared by the server and the client.
//
// A request, as a peer's DEALER socket sends it, is two frames
//   [empty] [body]
// whose body is a header, the procedure's name and the items:
//   header(8) name-length(1) name item...
// and a reply is [empty] [body] with the body
//   header(8) status(4) code(4) item...
// Each item is a tag byte, a 4-byte length and the payload. The header names
// the protocol version, the message's kind and a request id that the reply
// echoes. docs/protocol.md is the full description; this file only holds the
// byte layout, in one place.
#ifndef QUILLO_WIRE_H_
#define QUILLO_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::wire {

enum class Kind : uint8_t { kRequest = 1, kReply = 2 };

struct Header {
  uint8_t version;
  Kind kind;
  uint32_t id;
};

constexpr size_t kHeaderSize = 8;
constexpr size_t kStatusSize = 8;
constexpr size_t kIntSize = 4;
constexpr size_t kTagSize = 1;
constexpr size_t kNameLengthSize = 1;
// Tag and length in front of each item's payload.
constexpr size_t kItemLeadSize = kTagSize + kIntSize;
// Frames of every message: the empty delimiter and the body.
constexpr size_t kMessageFrames = 2;

// Names under this prefix belong to the library itself and cannot be registered.
constexpr std::string_view kReservedPrefix = "quillo.";
// Answered by every server with its process id.
constexpr std::string_view kPingProcedure = "quillo.ping";
// Answers the endpoint of the publish socket, as one string.
constexpr std::string_view kPublisherProcedure = "quillo.publisher";
// Answered with the server's counts of refused handshakes, refused calls and
// unknown procedures.
constexpr std::string_view kStatsProcedure = "quillo.stats";

void PutInt32(unsigned char *out, int32_t value);
int32_t GetInt32(const unsigned char *in);

void EncodeHeader(Kind kind, uint32_t id, unsigned char out[kHeaderSize]);
// The header, or nothing when the bytes are not one (too few, or wrong magic).
// A header of another version decodes, so that the answer can say so.
std::optional<Header> DecodeHeader(const void *data, size_t size);

void EncodeStatus(int32_t status, int32_t code, unsigned char out[kStatusSize]);

// Appends one item (tag, length, payload) to a body being built.
void AppendItem(std::string *body, int kind, const void *data, size_t size);

// Reads the items of a body one after another.
class ItemReader {
 public:
  struct Item {
    int kind;
    const unsigned char *data;
    size_t size;
  };
  ItemReader(const unsigned char *data, size_t size) : at_(data), end_(data + size) {}
  bool done() const { return at_ == end_; }
  // The next item, or nothing when the bytes left cannot hold it.
  std::optional<Item> Next();

 private:
  const unsigned char *at_;
  const unsigned char *end_;
};

// A procedure name: 1 to QUILLO_NAME_MAX bytes without a NUL.
bool IsProcedureName(std::string_view name);

// "tcp://" or "ipc://" followed by an address; ZeroMQ judges the address.
bool IsServableEndpoint(std::string_view endpoint);
bool IsIpcEndpoint(std::string_view endpoint);

// QUILLO_ENDPOINT when it is set and not empty, else the default endpoint.
const char *DefaultEndpoint();

}  // namespace quillo::wire

#endif  // QUILLO_WIRE_H_
