// peer_connection.h: what a serving loop holds for one connected peer.
//
// A connection lives on the loop that accepted it, from the accept to its
// close, and is touched by that loop's thread alone. It moves through three
// phases: the greetings, the mechanism's handshake, then messages. Its
// bytes in each direction are its own:
//  - `in`: what was received and not yet taken, which is at most one frame
//    still arriving, or, while the peer must wait (see below), the requests
//    behind it, unread, up to one read's worth;
//  - `stream`: the protocol's state, with the message arriving (see
//    zmtp/peer_stream.h);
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

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "deferred_answer.h"
#include "reply_budget.h"
#include "zmtp/peer_stream.h"

namespace quillo {

// A reply kept behind a deferred answer: the answer itself while
// `deferred` is set, else the reply's frames. Each holds a place in the
// server's DeferredBound when `counted`.
struct UnsentReply {
  DeferredCall *deferred = nullptr;
  std::string frames;
  bool counted = false;
};

struct PeerState {
  PeerState(std::unique_ptr<zmtp::Mechanism> mechanism, uint64_t max_part, uint64_t message_limit)
      : stream(std::move(mechanism), max_part, message_limit) {}

  int fd = -1;
  uint64_t serial = 0;  // tells this connection from a later one on the same descriptor
  zmtp::PeerStream stream;
  bool closed = false;     // the descriptor is closed; what is left waits to be freed
  bool refused = false;    // its key was refused, which is counted apart from cut handshakes
  bool lingering = false;  // our side is ended; the peer's bytes are dropped until its end
  bool readable = false;   // the kernel may hold bytes not yet read
  bool flushing = false;   // on the loop's list of connections to write out
  bool blocked = false;    // on the loop's list to try again, for a place in the bound

  std::string in;
  size_t in_counted = 0;  // of `in`, what counts in the server's total of inboxes

  std::string out;
  size_t sent = 0;
  ReplyBudget::Peer budget;
  size_t charged = 0;  // bytes counted in the budget: out's unsent and unsent's replies

  std::deque<UnsentReply> unsent;
  size_t unsent_bytes = 0;  // of the replies made in it
  size_t deferred = 0;      // deferred calls not yet given back
};

}  // namespace quillo

#endif  // QUILLO_PEER_CONNECTION_H_
