// held_subscribes.h: subscribe requests that wait for a change without
// holding a thread of the remote-call library.
//
// A subscribe that finds no event after its position is deferred
// (quillo_defer) and handed to HoldSubscribe; one thread answers it as soon
// as an event comes after its position, or when its wait ends, with what
// "changes" would answer then. At most the limit given to
// OpenHeldSubscribes (the setting feed_waiters) are held at once, for the
// whole host; one beyond them is answered at once. ReleaseHeldSubscribes,
// as var_deinit begins, answers every held request and holds no more, so
// the thread never outlives the feed it reads.
#ifndef VAR_REMOTE_HELD_SUBSCRIBES_H_
#define VAR_REMOTE_HELD_SUBSCRIBES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "var.h"

class RemoteCall;

struct HeldSubscribe {
  void *token;  // from quillo_defer; answered exactly once
  uint64_t after;
  int32_t max;
  std::chrono::steady_clock::time_point until;
};

// Pushes the reply of "changes" and "subscribe" (feed_handlers.cpp).
void PushChangesReply(RemoteCall &call, int32_t result, uint64_t epoch, uint64_t position,
                      const std::vector<var_event> &events);

// At registration, inside var_init: the most requests held at once.
void OpenHeldSubscribes(size_t limit);
// Takes the request: held, or answered at once when the limit is reached
// or the host is going down.
void HoldSubscribe(const HeldSubscribe &request);
// Answers every held request now and holds no more; before the remote-call
// library stops.
void ReleaseHeldSubscribes();

#endif  // VAR_REMOTE_HELD_SUBSCRIBES_H_
