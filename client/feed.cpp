// feed.cpp: the change feed's procedures: the snapshot page by page, and the
// changes after a position (changes, and subscribe, which the host may hold
// until an event comes), each as one typed function. The follower built on
// them is watch.cpp.
#include <algorithm>

#include "call.h"

using namespace var_client_internal;

namespace {

constexpr int32_t kMostPerAnswer = 1000;  // the host sends at most this many states or events

// The item order here is the host's push order and must change together with it. Reading stops at
// the first item that does not fit, leaving the later fields of the event untouched.
bool NextEvent(quillo::Reply &reply, var_event *event) {
  return NextWide(reply, &event->seq) && NextInt(reply, &event->id) &&
         NextInt(reply, &event->kind) && NextInt(reply, &event->type) &&
         NextText(reply, event->name, sizeof event->name) &&
         NextText(reply, event->value, sizeof event->value);
}

// "changes" and "subscribe" answer alike: events even after VAR_ERR_MISSED's point.
int32_t ReadChanges(var_client *client, const quillo::Request &request, var_event *events,
                    int32_t capacity, int32_t *count, var_feed_point *point) {
  quillo::Reply reply;
  const int32_t rc = Call(client, request, &reply);
  if (rc != VAR_OK) return rc;
  const int32_t result = LeadingResult(reply);
  // After VAR_ERR_MISSED the caller still gets events and a new point to go on from, so that
  // result is read on like VAR_OK.
  if (result != VAR_OK && result != VAR_ERR_MISSED) {
    return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
  }
  var_feed_point at = {};
  int32_t sent = 0;
  // The range check on sent guards the loop below, which writes into the caller's array without
  // looking at capacity again.
  bool read = NextWide(reply, &at.epoch) && NextWide(reply, &at.seq) && NextInt(reply, &sent) &&
              sent >= 0 && sent <= capacity;
  for (int32_t i = 0; read && i < sent; ++i) read = NextEvent(reply, &events[i]);
  // Finish also turns a reply with surplus items into VAR_CLIENT_ERR_BAD_REPLY, so the point is
  // handed over only after the last event has been read and nothing follows it.
  const int32_t answer = Finish(reply, read, result);
  if (answer == VAR_OK || answer == VAR_ERR_MISSED) {
    *point = at;
    *count = sent;
  }
  return answer;
}

// Tests only what the two calls share; subscribe adds its own check of the wait.
bool ChangesArgumentsBad(var_client *client, var_event *events, int32_t capacity, int32_t *count,
                         var_feed_point *point) {
  return client == nullptr || events == nullptr || capacity < 1 || count == nullptr ||
         point == nullptr;
}

}  // namespace

extern "C" {

// Answers one page per call. On an error, point, more and count keep their old values, while
// states may already be partly overwritten.
int32_t var_client_snapshot(var_client *client, int32_t after, var_state *states, int32_t capacity,
                            int32_t *count, int32_t *more, var_feed_point *point) {
  if (client == nullptr || states == nullptr || capacity < 1 || count == nullptr ||
      more == nullptr || point == nullptr) {
    // client may be the null argument itself, which Refused accepts. For a real client it also
    // clears the previous call's error and reply, so they are not taken for the reason of this
    // refusal.
    return Refused(client);
  }
  return Guarded([&]() -> int32_t {
    quillo::Request request("snapshot");
    // The smaller of the two limits goes out: 1000 for a capacity of 4000, 20 for one of 20.
    request.Int(after).Int(std::min(capacity, kMostPerAnswer));
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    var_feed_point at = {};
    int32_t remains = 0;
    int32_t sent = 0;
    // The reply is held to the capacity, not to the number asked for, because capacity is what
    // bounds the writes below.
    bool read = NextWide(reply, &at.epoch) && NextWide(reply, &at.seq) &&
                NextInt(reply, &remains) && NextInt(reply, &sent) && sent >= 0 && sent <= capacity;
    for (int32_t i = 0; read && i < sent; ++i) {
      var_state &state = states[i];
      read = NextText(reply, state.name, sizeof state.name) &&
             NextText(reply, state.value, sizeof state.value) && NextInt(reply, &state.id) &&
             NextInt(reply, &state.type) && NextInt(reply, &state.locked) &&
             NextInt(reply, &state.persist);
    }
    const int32_t answer = Finish(reply, read, result);
    if (answer == VAR_OK) {
      *point = at;
      *more = remains;
      *count = sent;
    }
    return answer;
  });
}

// Asks for the events after a position given as epoch and sequence number. VAR_ERR_MISSED is an
// answer with data here: events, count and point are filled as with VAR_OK.
int32_t var_client_changes(var_client *client, uint64_t epoch, uint64_t after, var_event *events,
                           int32_t capacity, int32_t *count, var_feed_point *point) {
  if (ChangesArgumentsBad(client, events, capacity, count, point)) return Refused(client);
  return Guarded([&]() -> int32_t {
    quillo::Request request("changes");
    AddWide(AddWide(request, epoch), after).Int(std::min(capacity, kMostPerAnswer));
    return ReadChanges(client, request, events, capacity, count, point);
  });
}

int32_t var_client_subscribe(var_client *client, uint64_t epoch, uint64_t after, int32_t wait_ms,
                             var_event *events, int32_t capacity, int32_t *count,
                             var_feed_point *point) {
  if (ChangesArgumentsBad(client, events, capacity, count, point) || wait_ms < 0)
    return Refused(client);
  return Guarded([&]() -> int32_t {
    quillo::Request request("subscribe");
    // The order of the items is fixed: epoch, position, limit, wait.
    AddWide(AddWide(request, epoch), after).Int(std::min(capacity, kMostPerAnswer)).Int(wait_ms);
    return ReadChanges(client, request, events, capacity, count, point);
  });
}

}  // extern "C"
