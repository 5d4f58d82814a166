// peer_connection.h: what a serving loop holds for one connected peer.
//
// A connection lives on the loop that accepted it, from the accept to its
// close, and is touched by that loop's thread alone. It moves through three
// phases: the greetings, the mechanism's handshake, then messages. Its
// bytes in each direction are its own:
//  - `in`: what was received and not yet taken, which is at most one frame
//    still arriving, or, while the peer must wait (see below), the requests
//    behind it, unread, up to one read's worth;
//  - the message arriving: its first parts, copied, and the bytes it took
//    on the wire so far (QUILLO_PEER_PARTIAL bounds them);
//  - `out`: frames to send, from `sent` on. The bytes not yet sent, and
//    those of replies kept behind a deferred answer, count in the server's
//    reply budget against this peer.
//
// One request gives one reply, in the order of the requests. A reply whose
// handler deferred its answer keeps its place in `unsent`, and the replies
// of the requests after it wait behind it there. A peer whose replies wait
// unsent in the kernel, past its backlog, is not read from until they
// drain: its requests wait in its own socket, as with any stream that is
// not read. A connection closed while deferred answers are out stays, with
// no descriptor, until they have come back.
#ifndef QUILLO_PEER_CONNECTION_H_
#define QUILLO_PEER_CONNECTION_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "deferred_answer.h"
#include "reply_budget.h"
#include "wire.h"
#include "zmtp/mechanism.h"

namespace quillo {

// A reply kept behind a deferred answer: the answer itself while
// `deferred` is set, else the reply's frames. Each holds a place in the
// server's DeferredBound when `counted`.
struct UnsentReply {
  DeferredCall *deferred = nullptr;
  std::string frames;
  bool counted = false;
};

// The delimiter, the body and one part more, so that a request of too many
// parts is told so; the parts beyond are read and dropped.
constexpr size_t kKeptParts = wire::kMessageFrames + 1;

struct PeerState {
  enum class Phase { kGreeting, kHandshake, kReady };

  int fd = -1;
  uint64_t serial = 0;  // tells this connection from a later one on the same descriptor
  Phase phase = Phase::kGreeting;
  std::unique_ptr<zmtp::Mechanism> mechanism;
  bool closed = false;    // the descriptor is closed; what is left waits to be freed
  bool refused = false;   // its key was refused, which is counted apart from cut handshakes
  bool readable = false;  // the kernel may hold bytes not yet read
  bool flushing = false;  // on the loop's list of connections to write out
  bool blocked = false;   // on the loop's list to try again, for a place in the bound

  std::string in;
  size_t in_counted = 0;  // of `in`, what counts in the server's total of inboxes

  std::array<std::string, kKeptParts> parts;
  size_t part_count = 0;       // parts of the arriving message, kept or not
  uint64_t message_bytes = 0;  // its bytes on the wire so far
  bool held = false;           // a whole request waits in `parts` for a place

  std::string out;
  size_t sent = 0;
  ReplyBudget::Peer budget;
  size_t charged = 0;  // bytes counted in the budget: out's unsent and unsent's replies

  std::deque<UnsentReply> unsent;
  size_t deferred = 0;  // deferred calls not yet given back
};

}  // namespace quillo

#endif  // QUILLO_PEER_CONNECTION_H_
