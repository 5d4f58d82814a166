// extensions.cpp: the procedures the host registers after libvar's eleven
// (saving, locks, descriptions, batches, the change feed, statistics), each
// as one typed function.
//
// Batches are cut into requests of as many items as one request may carry
// (a request holds at most QUILLO_ITEMS_MAX items, the count among them).
#include <algorithm>
#include <cstring>

#include "call.h"

using namespace var_client_internal;

namespace {

constexpr int32_t kMostPerAnswer = 1000;  // the host sends at most this many states or events
constexpr int kBatchGetItemsEach = 2;     // id, name
constexpr int kBatchSetItemsEach = 3;     // id, name, value
// The count item takes one place, so it comes off before dividing, and the division rounds down so
// that no item is split between requests. With a limit of 16, say, (16 - 1) / 2 gives 7 gets,
// which make 1 + 14 = 15 items.
constexpr int32_t kBatchGetMost = (QUILLO_ITEMS_MAX - 1) / kBatchGetItemsEach;
// A set also carries its value, so fewer fit: with the same limit of 16, (16 - 1) / 3 gives 5
// sets, and 1 + 15 = 16 items fill the request exactly.
constexpr int32_t kBatchSetMost = (QUILLO_ITEMS_MAX - 1) / kBatchSetItemsEach;

// Whether the variable named by id and name can be sent.
bool FitsTarget(const var_client *client, const char *name) {
  // A null name passes, since the variable may be named by its id alone; AddTarget then sends an
  // empty text in its place. A name that is given is held to FitsText even when the id is not 0,
  // because both go out.
  return name == nullptr || FitsText(client, name);
}

quillo::Request &AddTarget(quillo::Request &request, int32_t id, const char *name) {
  return request.Int(id).String(name != nullptr ? name : "");
}

// A batch item's texts need not be terminated.
void AddItemTarget(quillo::Request &request, const var_client *client, const var_batch_item &item) {
  // FieldText makes a terminated string of the fixed array first, so a name that fills its whole
  // field is never read past its end.
  AddTarget(request, item.id, FieldText(client, item.name, sizeof item.name).c_str());
}

// The reply's result, then the count of answers that must match sent.
int32_t OpenBatchReply(var_client *client, const quillo::Request &request, quillo::Reply *reply,
                       int32_t sent) {
  // When no answer came, the transport code goes back as it is and there is nothing in the reply
  // to read.
  const int32_t rc = Call(client, request, reply);
  if (rc != VAR_OK) return rc;
  const int32_t result = LeadingResult(*reply);
  // A refusal must stand alone in the reply. LeadingResult gives VAR_CLIENT_ERR_BAD_REPLY when
  // there is no result to read, and the comparison hands that to Finish as a failed read; for
  // another result Finish still checks that nothing is left over.
  if (result != VAR_OK) return Finish(*reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
  int32_t count = 0;
  // The answers carry no id or name and are matched to the items by position alone, so a count
  // other than the one sent makes the reply unusable. On VAR_OK the reply stands at the first
  // item's answer, ready for the caller's loop.
  const bool matches = NextInt(*reply, &count) && count == sent;
  return matches ? static_cast<int32_t>(VAR_OK) : static_cast<int32_t>(VAR_CLIENT_ERR_BAD_REPLY);
}

// Sends one request of at most kBatchGetMost items and fills in result, type and value of each.
// The answers are read straight into items, so a reply that turns bad halfway leaves the earlier
// items already filled; the values count only when this returns VAR_OK.
int32_t BatchGetPart(var_client *client, var_batch_item *items, int32_t count) {
  quillo::Request request("batch_get");
  request.Int(count);
  for (int32_t i = 0; i < count; ++i) AddItemTarget(request, client, items[i]);
  quillo::Reply reply;
  const int32_t rc = OpenBatchReply(client, request, &reply, count);
  if (rc != VAR_OK) return rc;
  bool read = true;
  // The loop stops at the first item that does not read, since everything after it would be taken
  // from the wrong place.
  for (int32_t i = 0; read && i < count; ++i) {
    read = NextInt(reply, &items[i].result) && NextInt(reply, &items[i].type) &&
           NextText(reply, items[i].value, sizeof items[i].value);
  }
  // VAR_OK here speaks for the exchange as a whole; how each variable fared is in its item's
  // result.
  return Finish(reply, read, VAR_OK);
}

// Sends one request of at most kBatchSetMost items, each as id, name and value, and reads back one
// result for each. The value field of an item is only read here, and its type is left alone.
int32_t BatchSetPart(var_client *client, var_batch_item *items, int32_t count) {
  quillo::Request request("batch_set");
  request.Int(count);
  for (int32_t i = 0; i < count; ++i) {
    AddItemTarget(request, client, items[i]);
    request.String(FieldText(client, items[i].value, sizeof items[i].value).c_str());
  }
  quillo::Reply reply;
  const int32_t rc = OpenBatchReply(client, request, &reply, count);
  if (rc != VAR_OK) return rc;
  bool read = true;
  for (int32_t i = 0; read && i < count; ++i) read = NextInt(reply, &items[i].result);
  return Finish(reply, read, VAR_OK);
}

// Runs part over consecutive slices of at most most items, in order, and stops at the first slice
// that fails. With most at 7 and a count of 16, the slices are 7, 7 and 2 items, starting at 0, 7
// and 14. A count of 0 sends nothing and answers VAR_OK.
template <typename Part>
int32_t InParts(var_client *client, var_batch_item *items, int32_t count, int32_t most, Part part) {
  if (client == nullptr || items == nullptr || count < 0) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    for (int32_t done = 0; done < count;) {
      const int32_t size = std::min(most, count - done);
      const int32_t rc = part(client, items + done, size);
      // The slices before this one have been carried out and their items filled in, and nothing
      // undoes them: after an error from a long batch_set, some of the variables may already be
      // set.
      if (rc != VAR_OK) return rc;
      done += size;
    }
    return VAR_OK;
  });
}

// Reads one event in the order the host pushes it. The && chain matters: it reads from left to
// right and stops at the first item that does not fit, which the arguments of one function call
// would not guarantee.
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
  // VAR_ERR_MISSED is not the end of the reply: a point and events follow it just as they follow
  // VAR_OK, so both go on to be read. Any other result must stand alone.
  if (result != VAR_OK && result != VAR_ERR_MISSED) {
    return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
  }
  // The point and the count are gathered in locals, so that the caller's own stay as they were
  // until the whole reply has proved good.
  var_feed_point at = {};
  int32_t sent = 0;
  // The count comes from the wire and is checked against the caller's capacity before the loop
  // below writes to events; without this a larger count would run past the array.
  bool read = NextWide(reply, &at.epoch) && NextWide(reply, &at.seq) && NextInt(reply, &sent) &&
              sent >= 0 && sent <= capacity;
  for (int32_t i = 0; read && i < sent; ++i) read = NextEvent(reply, &events[i]);
  const int32_t answer = Finish(reply, read, result);
  // Finish passes the result through when the reply was sound, so these two answers mean that
  // events, point and count belong together. After any other answer, events may have been partly
  // overwritten.
  if (answer == VAR_OK || answer == VAR_ERR_MISSED) {
    *point = at;
    *count = sent;
  }
  return answer;
}

// What both feed calls need of their arguments. A capacity below 1 is refused, so the number asked
// of the host after std::min is at least 1.
bool ChangesArgumentsBad(var_client *client, var_event *events, int32_t capacity, int32_t *count,
                         var_feed_point *point) {
  return client == nullptr || events == nullptr || capacity < 1 || count == nullptr ||
         point == nullptr;
}

}  // namespace

extern "C" {

int32_t var_client_save(var_client *client) {
  if (client == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t { return CallForResult(client, quillo::Request("save")); });
}

int32_t var_client_lock_var(var_client *client, int32_t id, const char *name) {
  // The client is tested first because FitsTarget goes on to look at its texts_as_given setting. A
  // name that cannot be sent is refused before any request is built.
  if (client == nullptr || !FitsTarget(client, name)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("lock_var");
    return CallForResult(client, AddTarget(request, id, name));
  });
}

int32_t var_client_unlock_var(var_client *client, int32_t id, const char *name) {
  if (client == nullptr || !FitsTarget(client, name)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("unlock_var");
    return CallForResult(client, AddTarget(request, id, name));
  });
}

// Looks a variable up by id or name and fills description with its full record. The caller's
// description changes only when the answer is VAR_OK.
int32_t var_client_describe_var(var_client *client, int32_t id, const char *name,
                                var_description *description) {
  if (client == nullptr || description == nullptr || !FitsTarget(client, name))
    return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("describe_var");
    quillo::Reply reply;
    const int32_t rc = Call(client, AddTarget(request, id, name), &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    // The reply is read into a local that starts zeroed, so a record that breaks off halfway never
    // reaches the caller.
    var_description found = {};
    const bool read = NextInt(reply, &found.id) && NextInt(reply, &found.type) &&
                      NextInt(reply, &found.locked) && NextInt(reply, &found.persist) &&
                      NextText(reply, found.name, sizeof found.name) &&
                      NextText(reply, found.desc, sizeof found.desc) &&
                      NextText(reply, found.value, sizeof found.value) &&
                      NextText(reply, found.initval, sizeof found.initval);
    const int32_t answer = Finish(reply, read, result);
    if (answer == VAR_OK) *description = found;
    return answer;
  });
}

// Takes a count of any size from 0 up; InParts splits it. Since each slice is a request of its
// own, the values of a long batch are not read at one single moment.
int32_t var_client_batch_get(var_client *client, var_batch_item *items, int32_t count) {
  return InParts(client, items, count, kBatchGetMost, BatchGetPart);
}

int32_t var_client_batch_set(var_client *client, var_batch_item *items, int32_t count) {
  return InParts(client, items, count, kBatchSetMost, BatchSetPart);
}

// Fetches one page of states. *count tells how many entries of states are filled, *more is the
// host's figure as sent, and point is the feed position that came with this page.
int32_t var_client_snapshot(var_client *client, int32_t after, var_state *states, int32_t capacity,
                            int32_t *count, int32_t *more, var_feed_point *point) {
  if (client == nullptr || states == nullptr || capacity < 1 || count == nullptr ||
      more == nullptr || point == nullptr) {
    return VAR_ERR_PARAM;
  }
  return Guarded([&]() -> int32_t {
    quillo::Request request("snapshot");
    // Asks for no more than the array holds and no more than the host sends: a capacity of 50 asks
    // for 50, one of 5000 asks for 1000.
    request.Int(after).Int(std::min(capacity, kMostPerAnswer));
    quillo::Reply reply;
    const int32_t rc = Call(client, request, &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    var_feed_point at = {};
    int32_t remains = 0;
    int32_t sent = 0;
    // Checked before the loop, which writes straight into the caller's array. Four items come
    // ahead of the states: epoch, seq, what remains, and the number sent.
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
    // The three outputs are set together or not at all; states, being filled in place, may hold
    // part of a page after a failure.
    if (answer == VAR_OK) {
      *point = at;
      *more = remains;
      *count = sent;
    }
    return answer;
  });
}

int32_t var_client_changes(var_client *client, uint64_t epoch, uint64_t after, var_event *events,
                           int32_t capacity, int32_t *count, var_feed_point *point) {
  if (ChangesArgumentsBad(client, events, capacity, count, point)) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("changes");
    // The inner AddWide runs first, so the epoch goes out ahead of the position and the limit
    // comes last.
    AddWide(AddWide(request, epoch), after).Int(std::min(capacity, kMostPerAnswer));
    return ReadChanges(client, request, events, capacity, count, point);
  });
}

int32_t var_client_subscribe(var_client *client, uint64_t epoch, uint64_t after, int32_t wait_ms,
                             var_event *events, int32_t capacity, int32_t *count,
                             var_feed_point *point) {
  // A wait of 0 is allowed; only a negative one is refused.
  if (ChangesArgumentsBad(client, events, capacity, count, point) || wait_ms < 0)
    return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    quillo::Request request("subscribe");
    // The same items as "changes" with the wait added at the end, which is why ReadChanges can
    // serve both calls.
    AddWide(AddWide(request, epoch), after).Int(std::min(capacity, kMostPerAnswer)).Int(wait_ms);
    return ReadChanges(client, request, events, capacity, count, point);
  });
}

// Reads two lists from one reply, procedures and then counters. Both counts tell how many the host
// sent, not how many were stored, so a caller can pass null arrays with capacity 0 to learn the
// sizes first.
int32_t var_client_stats(var_client *client, var_procedure_stats *procedures,
                         int32_t procedure_capacity, int32_t *procedure_count,
                         var_counter *counters, int32_t counter_capacity, int32_t *counter_count) {
  if (client == nullptr || procedure_count == nullptr || counter_count == nullptr ||
      procedure_capacity < 0 || counter_capacity < 0 ||
      (procedures == nullptr && procedure_capacity > 0) ||
      (counters == nullptr && counter_capacity > 0)) {
    return VAR_ERR_PARAM;
  }
  return Guarded([&]() -> int32_t {
    quillo::Reply reply;
    const int32_t rc = Call(client, quillo::Request("stats"), &reply);
    if (rc != VAR_OK) return rc;
    const int32_t result = LeadingResult(reply);
    if (result != VAR_OK) return Finish(reply, result != VAR_CLIENT_ERR_BAD_REPLY, result);
    int32_t procedures_sent = 0;
    bool read = NextInt(reply, &procedures_sent) && procedures_sent >= 0;
    // Every entry is read even when the array is full: the counters lie behind the procedures in
    // the reply, and Finish rejects leftover items. With a capacity of 4 and 10 sent, the first 4
    // are stored and *procedure_count becomes 10.
    for (int32_t i = 0; read && i < procedures_sent; ++i) {
      var_procedure_stats figures = {};
      read = NextText(reply, figures.name, sizeof figures.name) &&
             NextWide(reply, &figures.calls) && NextWide(reply, &figures.errors) &&
             NextWide(reply, &figures.p50_us) && NextWide(reply, &figures.p99_us);
      if (read && i < procedure_capacity) procedures[i] = figures;
    }
    int32_t counters_sent = 0;
    // Reads the second count only if the whole first list came through, since otherwise the reply
    // does not stand at it.
    read = read && NextInt(reply, &counters_sent) && counters_sent >= 0;
    for (int32_t i = 0; read && i < counters_sent; ++i) {
      var_counter counter = {};
      read = NextText(reply, counter.name, sizeof counter.name) && NextWide(reply, &counter.value);
      if (read && i < counter_capacity) counters[i] = counter;
    }
    const int32_t answer = Finish(reply, read, result);
    if (answer == VAR_OK) {
      *procedure_count = procedures_sent;
      *counter_count = counters_sent;
    }
    return answer;
  });
}

// Any value but 0 turns the setting on. It changes what FitsText and FieldText do in the calls
// that follow; nothing is sent to the host.
int32_t var_client_send_texts_as_given(var_client *client, int32_t on) {
  if (client == nullptr) return VAR_ERR_PARAM;
  client->texts_as_given = on != 0;
  return VAR_OK;
}

// Answers 1 when the last call got a reply and 0 when it did not; status and code are written in
// both cases, so look at the return value before using them.
int32_t var_client_last_reply(const var_client *client, int32_t *status, int32_t *code) {
  if (client == nullptr || status == nullptr || code == nullptr) return VAR_ERR_PARAM;
  *status = client->last.status;
  *code = client->last.code;
  return client->last.arrived ? 1 : 0;
}

// quillo.stats: (nothing) -> n x (S:name P:value), with no leading result.
int32_t var_client_transport_stats(var_client *client, var_counter *counters, int32_t capacity,
                                   int32_t *count) {
  if (client == nullptr || count == nullptr || capacity < 0 ||
      (counters == nullptr && capacity > 0)) {
    return VAR_ERR_PARAM;
  }
  return Guarded([&]() -> int32_t {
    quillo::Reply reply;
    const int32_t rc = Call(client, quillo::Request("quillo.stats"), &reply);
    if (rc != VAR_OK) return rc;
    int32_t sent = 0;
    bool read = true;
    // No count leads this list, so the pairs are counted while reading until the reply is empty.
    // Items beyond capacity are still read and counted. A failed read also raises sent, but Finish
    // then does not answer VAR_OK and the number is dropped.
    for (; read && reply.remaining() > 0; ++sent) {
      var_counter counter = {};
      read = NextText(reply, counter.name, sizeof counter.name) && NextWide(reply, &counter.value);
      if (read && sent < capacity) counters[sent] = counter;
    }
    const int32_t answer = Finish(reply, read, VAR_OK);
    if (answer == VAR_OK) *count = sent;
    return answer;
  });
}

}  // extern "C"
