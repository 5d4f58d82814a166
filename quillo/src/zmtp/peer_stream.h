// peer_stream.h: reads what one peer sends, from its greeting to its
// messages, without any I/O.
//
// The serving loop hands it the bytes as they come; it judges the greeting,
// runs the mechanism's handshake, opens each frame and gathers the parts of
// each message, and hands every whole message to its owner. What the
// protocol itself answers (the handshake's commands, a PONG) it appends to
// the connection's output. Every size is judged before it is trusted:
// a frame's declared size against the largest part (before its body is
// waited for), a message's bytes against the bound on unfinished messages.
// Only the first kKeptParts parts of a message are kept; later ones are
// read and dropped, so an endless message costs no memory, only its bound.
#ifndef QUILLO_ZMTP_PEER_STREAM_H_
#define QUILLO_ZMTP_PEER_STREAM_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zmtp/mechanism.h"

namespace quillo::zmtp {

// A request's delimiter and body, and one part more, so that a message of
// too many parts can be told so.
constexpr size_t kKeptParts = 3;

// What the stream hands its owner.
class MessageSink {
 public:
  // Between messages: whether the next one may be read now. While not, the
  // stream takes nothing more.
  virtual bool MayTakeMessage() = 0;
  // A whole message: its first parts, at most kKeptParts. False: it cannot
  // be served now; the stream keeps it (see held()).
  virtual bool OnMessage(std::span<const std::string_view> parts) = 0;

 protected:
  ~MessageSink() = default;
};

class PeerStream {
 public:
  enum class Status {
    kOpen,       // all is well
    kClose,      // close the connection without a word
    kRefused,    // send what was appended, then close: the mechanism refused the peer
    kTooLarge,   // a frame over the largest part: close
    kUnfinished  // the message arriving passed `message_limit` bytes: cut it off
  };

  // `max_part`: the largest message part taken; `message_limit`: the most
  // bytes an unfinished message may take on the wire.
  PeerStream(std::unique_ptr<Mechanism> mechanism, uint64_t max_part, uint64_t message_limit);

  Mechanism &mechanism() { return *mechanism_; }
  bool ready() const { return phase_ == Phase::kReady; }
  // The bytes the message arriving has taken on the wire so far.
  uint64_t message_bytes() const { return message_bytes_; }
  // A whole message waits, refused by the sink; nothing is taken meanwhile.
  bool held() const { return held_; }

  // Takes what it can off the front of `bytes` and answers how much; the
  // rest is a frame still arriving, or waits for the sink. Appends what
  // the protocol answers to *out. On a status other than kOpen, the
  // connection is to be closed, and nothing more given to the stream.
  size_t Consume(std::string_view bytes, MessageSink &sink, std::string *out, Status *status);

  // Offers the held message again: true once it is taken.
  bool OfferHeld(MessageSink &sink);

 private:
  enum class Phase { kGreeting, kHandshake, kReady };

  Status OnHandshake(uint8_t flags, std::string_view body, std::string *out);
  Status OnFrame(uint8_t flags, std::string_view body, size_t wire_bytes, MessageSink &sink,
                 std::string *out);
  void AnswerCommand(std::string_view body, std::string *out);
  bool Deliver(MessageSink &sink);

  std::unique_ptr<Mechanism> mechanism_;
  const uint64_t max_part_;
  const uint64_t max_frame_;
  const uint64_t message_limit_;
  Phase phase_ = Phase::kGreeting;
  std::array<std::string, kKeptParts> parts_;
  size_t part_count_ = 0;
  uint64_t message_bytes_ = 0;
  bool held_ = false;
};

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_PEER_STREAM_H_
