// mechanism.h: the server's side of a ZMTP 3 security mechanism.
//
// After the two greetings, a connection speaks its mechanism: first the
// handshake, in command frames, then every message part in the form the
// mechanism gives it. NULL sends parts as they are; CURVE seals each part
// in a MESSAGE command. The serving loop owns the socket and the framing;
// a Mechanism only turns the bodies of frames into answers, parts into
// frames and frames into parts. It does no I/O, so it is tested without a
// socket and shared by every kind of listener.
//
// One Mechanism belongs to one connection, on one thread.
#ifndef QUILLO_ZMTP_MECHANISM_H_
#define QUILLO_ZMTP_MECHANISM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "access_policy.h"

namespace quillo::zmtp {

// The flags byte that opens every frame.
constexpr uint8_t kFlagMore = 0x01;
constexpr uint8_t kFlagLong = 0x02;     // an 8-byte size follows, not a 1-byte one
constexpr uint8_t kFlagCommand = 0x04;  // a command, not a message part

// Appends one frame in its wire form: the flags (kFlagLong added when the
// body needs it), the size in network order, the body.
void AppendFrame(uint8_t flags, std::string_view body, std::string *out);
// Appends only the flags and size of a frame whose body of `size` bytes the
// caller writes next (a mechanism sealing a part in place, say).
void AppendFrameHeader(uint8_t flags, uint64_t size, std::string *out);

// What the peer said of itself in the metadata of its handshake.
struct PeerMetadata {
  std::string socket_type;  // "DEALER", "REQ", ...
  std::string identity;     // empty unless the peer set one
};

class Mechanism {
 public:
  enum class Step {
    kContinue,  // more handshake commands are awaited
    kReady,     // the handshake is over: message parts may flow both ways
    kRefused,   // the peer's key is not accepted: *out holds an ERROR command; send it, then close
    kBroken,    // a command out of place or malformed: close without a word
  };

  virtual ~Mechanism() = default;

  // The name the server's greeting carries, "NULL" or "CURVE".
  virtual std::string_view name() const = 0;

  // Takes the body of one command frame of the handshake and appends the
  // frames that answer it, in wire form, to *out.
  virtual Step OnCommand(std::string_view body, std::string *out) = 0;

  // Once kReady: what the peer said of itself, and the role its key has
  // (every peer of a server without keys is a writer).
  virtual const PeerMetadata &peer() const = 0;
  virtual Role role() const = 0;

  // Once kReady: appends the frame that carries one outgoing message part.
  virtual void Seal(bool more, std::string_view part, std::string *out) = 0;

  // Once kReady: appends the frame that carries a command the server sends
  // after the handshake (a PONG), given its body. In the clear as a command
  // frame, unless the mechanism seals it as CURVE does.
  virtual void SealCommand(std::string_view body, std::string *out) {
    AppendFrame(kFlagCommand, body, out);
  }

  // Once kReady: opens one received frame (its flags byte and body). On
  // success *part is the message part (pointing into `body`, or into the
  // mechanism's own buffer until the next call), *more whether another part
  // of the message follows, and *command whether it is a command (a PING,
  // say) rather than a message part. False for a frame that fails to open:
  // the connection must be closed.
  virtual bool Open(uint8_t flags, std::string_view body, std::string_view *part, bool *more,
                    bool *command) = 0;
};

}  // namespace quillo::zmtp

#endif  // QUILLO_ZMTP_MECHANISM_H_
