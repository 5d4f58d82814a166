// watch.cpp: var_watch, the follower of every variable of a host: the one
// that varctl, the examples and the bridge build on.
//
// A watch joins the host's pushed feed (push_stream.h), walks the host's
// snapshot page by page and delivers each variable's state, then applies
// the pushed events in order. Until the feed has passed every page's
// number, an event counts only when its number is above that of the page
// covering its id (that page already holds its effect). The watch asks the
// host for "changes" only to repair: a gap in the numbers, a heartbeat or
// discontinuity ahead of its position, another epoch, an unreadable
// message, or a stream silent for longer than the host's heartbeats allow;
// and once per lease renewal, so that the host keeps following the feed for
// it. A VAR_ERR_MISSED answer, or another epoch, is delivered as
// VAR_WATCH_RESYNC and the walk starts over. A host without a publish
// socket is followed with held "subscribe" calls instead.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "call.h"
#include "push_stream.h"

using namespace var_client_internal;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kStatesPerPage = 1000;  // the most the host sends at once
constexpr int32_t kEventsPerCall = 1000;
constexpr int32_t kLongestHoldMs = 1000;  // the longest the host holds a subscribe
constexpr int32_t kEmptyPauseMs = 20;     // after an empty answer, before asking again
constexpr int kWalkAttempts = 5;          // walks that may be cut short before the watch gives up
// The host heartbeats about once a second: a stream quiet for longer than
// this is asked whether it is alive.
constexpr auto kPushSilence = std::chrono::milliseconds(3000);
// Half the host's default lease (feed_lease, 60 s): a pushed watch renews it
// with one "changes" call this often.
constexpr auto kLeaseRenewal = std::chrono::seconds(30);

// The ids a snapshot page covers, and the number it is exact at.
struct Page {
  int32_t last_id;  // the last page covers every id above the one before it
  uint64_t seq;
};

}  // namespace

struct var_watch {
  var_client client;
  // The keys of var_watch_open_with_keys, for the pushed feed; empty: the
  // environment's, as for the client.
  std::string key_file;
  std::string server_key_file;
  PushStream push;
  bool states_wanted = true;      // var_watch_skip_states: walks read no states
  bool following = false;         // a walk finished; the feed is being read
  bool unanswered = false;        // the last repair got no answer
  Clock::time_point heard;        // the last pushed message
  Clock::time_point renewal_due;  // the next lease renewal
  uint64_t epoch = 0;
  uint64_t position = 0;    // the last number read from the feed
  std::vector<Page> pages;  // of the last walk, until the feed passed them all
  std::deque<var_watch_event> ready;
  std::vector<var_state> states = std::vector<var_state>(kStatesPerPage);
  std::vector<var_event> events = std::vector<var_event>(kEventsPerCall);
};

namespace {

var_watch_event StateEvent(const var_state &state, uint64_t seq) {
  var_watch_event out = {};
  out.what = VAR_WATCH_STATE;
  out.event.seq = seq;
  out.event.id = state.id;
  out.event.type = state.type;
  std::copy(std::begin(state.name), std::end(state.name), out.event.name);
  std::copy(std::begin(state.value), std::end(state.value), out.event.value);
  out.locked = state.locked;
  out.persist = state.persist;
  return out;
}

var_watch_event Marker(int32_t what) {
  var_watch_event out = {};
  out.what = what;
  return out;
}

// Reads every page; VAR_OK with the states and READY queued, or why not
// (VAR_ERR_MISSED when every attempt was cut short).
int32_t Walk(var_watch *watch) {
  for (int attempt = 0;; ++attempt) {
    std::vector<Page> pages;
    std::deque<var_watch_event> states;
    uint64_t epoch = 0;
    // Without states, one empty page past the last id says where the feed stands.
    int32_t after = watch->states_wanted ? 0 : INT32_MAX;
    int32_t more = 1;
    int32_t rc = VAR_OK;
    while (more != 0) {
      int32_t count = 0;
      var_feed_point point = {};
      rc = var_client_snapshot(&watch->client, after, watch->states.data(), kStatesPerPage, &count,
                               &more, &point);
      if (rc != VAR_OK) break;
      if (pages.empty()) epoch = point.epoch;
      if (point.epoch != epoch) {  // the host restarted between pages
        rc = VAR_ERR_MISSED;
        break;
      }
      for (int32_t i = 0; i < count; ++i) states.push_back(StateEvent(watch->states[i], point.seq));
      if (count > 0) after = watch->states[count - 1].id;
      pages.push_back({after, point.seq});
    }
    // Writes outran the journal, or the host restarted: ask again.
    if (rc == VAR_ERR_MISSED && attempt + 1 < kWalkAttempts) continue;
    if (rc != VAR_OK) return rc;
    watch->epoch = epoch;
    watch->position =
        std::min_element(pages.begin(), pages.end(), [](const Page &a, const Page &b) {
          return a.seq < b.seq;
        })->seq;
    watch->pages = std::move(pages);
    watch->ready.insert(watch->ready.end(), states.begin(), states.end());
    watch->ready.push_back(Marker(VAR_WATCH_READY));
    watch->following = true;
    return VAR_OK;
  }
}

// Whether the walk's pages already hold the event's effect.
bool HeldByPages(const std::vector<Page> &pages, const var_event &event) {
  if (pages.empty()) return false;
  const auto cover = std::find_if(pages.begin(), pages.end(),
                                  [&](const Page &page) { return event.id <= page.last_id; });
  return event.seq <= (cover != pages.end() ? cover->seq : pages.back().seq);
}

int32_t RemainingMs(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return INT32_MAX;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Delivers an event unless the walk's pages hold it, and moves past it.
void Take(var_watch *watch, const var_event &event) {
  if (!HeldByPages(watch->pages, event)) {
    var_watch_event out = {};
    out.what = VAR_WATCH_CHANGE;
    out.event = event;
    watch->ready.push_back(out);
  }
  watch->position = event.seq;
  const bool past_pages =
      std::all_of(watch->pages.begin(), watch->pages.end(),
                  [&](const Page &page) { return page.seq <= watch->position; });
  if (past_pages) watch->pages.clear();
}

// The host can no longer account for every change: start over.
void Resynchronise(var_watch *watch) {
  watch->following = false;
  watch->pages.clear();
  watch->push.Leave();  // a new host may publish elsewhere
  watch->ready.push_back(Marker(VAR_WATCH_RESYNC));
}

// One call for the changes after the position (held up to hold_ms by a
// subscribe when above 0); *count: how many came.
int32_t AskChanges(var_watch *watch, int32_t hold_ms, int32_t *count, uint64_t *host_seq) {
  var_feed_point point = {};
  *count = 0;
  const int32_t rc =
      hold_ms > 0 ? var_client_subscribe(&watch->client, watch->epoch, watch->position, hold_ms,
                                         watch->events.data(), kEventsPerCall, count, &point)
                  : var_client_changes(&watch->client, watch->epoch, watch->position,
                                       watch->events.data(), kEventsPerCall, count, &point);
  if (rc == VAR_ERR_MISSED || (rc == VAR_OK && point.epoch != watch->epoch)) {
    *count = 0;
    Resynchronise(watch);
    return VAR_OK;
  }
  if (rc != VAR_OK) return rc;
  for (int32_t i = 0; i < *count; ++i) Take(watch, watch->events[i]);
  *host_seq = point.seq;
  return VAR_OK;
}

// Asks for changes until the watch stands where the host did when first
// asked, or an answer brings nothing new (a number may stand for no event).
int32_t Repair(var_watch *watch) {
  watch->renewal_due = Clock::now() + kLeaseRenewal;
  uint64_t target = 0;
  for (;;) {
    const uint64_t before = watch->position;
    int32_t count = 0;
    uint64_t host_seq = 0;
    const int32_t rc = AskChanges(watch, 0, &count, &host_seq);
    if (rc != VAR_OK || !watch->following) return rc;
    if (target == 0) target = host_seq;
    if (watch->position >= target || watch->position == before) return VAR_OK;
  }
}

// Joins the pushed feed and waits for its first message (a heartbeat or a
// discontinuity), so that a snapshot walked after it is covered by what the
// stream sends; what it may have missed meanwhile shows as a gap. A stream
// that sends nothing within the host's heartbeats cannot be reached from
// here (a firewall, an address only the host's side can use): the watch
// then follows with held subscribe calls instead of asking every few
// seconds whether anything changed.
void Join(var_watch *watch) {
  const bool keyed = !watch->key_file.empty();
  if (!watch->push.Join(&watch->client, keyed ? watch->key_file.c_str() : nullptr,
                        keyed ? watch->server_key_file.c_str() : nullptr))
    return;
  PushedMessage first;
  if (!watch->push.Receive(static_cast<int32_t>(kPushSilence.count()), &first)) {
    watch->push.Leave();
    return;
  }
  watch->heard = Clock::now();
}

// Applies one pushed message, or repairs what it shows was missed.
int32_t Apply(var_watch *watch, const PushedMessage &message) {
  const uint64_t seq = message.event.seq;
  if (message.kind == PushedMessage::Kind::kUnreadable || message.epoch != watch->epoch)
    return Repair(watch);
  if (message.kind == PushedMessage::Kind::kEvent && seq == watch->position + 1) {
    Take(watch, message.event);
    return VAR_OK;
  }
  return seq <= watch->position ? static_cast<int32_t>(VAR_OK) : Repair(watch);
}

// Reads the pushed feed for at most wait_ms. *drained: nothing more waits
// in the stream; then a caller that would not wait at all (at_once) has the
// host asked once, so that it learns what the host holds now, as a held
// call would have told it.
int32_t FollowPushed(var_watch *watch, int32_t wait_ms, bool at_once, bool *drained) {
  *drained = false;
  const Clock::time_point now = Clock::now();
  // A host that did not answer is asked on every call until it does, so that
  // its absence shows as an answer of every call, as for a held subscribe.
  if (watch->unanswered || now >= watch->renewal_due || now >= watch->heard + kPushSilence) {
    watch->heard = now;
    const int32_t rc = Repair(watch);
    watch->unanswered = rc != VAR_OK;
    return rc;
  }
  const Clock::time_point until = std::min(watch->renewal_due, watch->heard + kPushSilence);
  PushedMessage message;
  int32_t rc = VAR_OK;
  const int32_t wait = wait_ms > 0 ? std::min(wait_ms, RemainingMs(until)) : 0;
  if (watch->push.Receive(wait, &message)) {
    watch->heard = wait > 0 ? Clock::now() : now;
    rc = Apply(watch, message);
  } else {
    *drained = true;
    if (at_once) rc = Repair(watch);
  }
  watch->unanswered = rc != VAR_OK;
  return rc;
}

// Without a pushed feed: a held subscribe, which the host answers when a
// change comes; a pause only after an empty answer that came early (the
// host had no place to hold it, or could not hold it without a thread).
int32_t FollowPolled(var_watch *watch, int32_t wait_ms, bool *drained) {
  *drained = true;
  int32_t count = 0;
  uint64_t host_seq = 0;
  const int32_t hold_ms = std::min(wait_ms, kLongestHoldMs);
  const Clock::time_point held_until = Clock::now() + std::chrono::milliseconds(hold_ms);
  const int32_t rc = AskChanges(watch, hold_ms, &count, &host_seq);
  // Asking again at once would make a busy loop of a host that holds nothing.
  if (rc == VAR_OK && count == 0 && watch->following && hold_ms > 0)
    std::this_thread::sleep_for(std::min(
        held_until - Clock::now(), Clock::duration(std::chrono::milliseconds(kEmptyPauseMs))));
  return rc;
}

int32_t Start(var_watch *watch) {
  if (!watch->push.joined()) Join(watch);
  const int32_t rc = Walk(watch);
  watch->unanswered = false;
  watch->renewal_due = Clock::now() + kLeaseRenewal;
  return rc;
}

// 1 with the next event, 0 when none came within wait_ms, or why not. With
// at_once (and a wait_ms of 0), a pushed watch that finds nothing waiting
// asks the host once, so that the answer is as of now.
int32_t NextEvent(var_watch *watch, var_watch_event *event, int32_t wait_ms, bool at_once) {
  // No clock is read for a call that does not wait: a batch of events
  // already arrived costs none.
  const Clock::time_point deadline =
      wait_ms > 0 ? Clock::now() + std::chrono::milliseconds(wait_ms) : Clock::time_point::min();
  for (;;) {
    if (!watch->ready.empty()) {
      *event = watch->ready.front();
      watch->ready.pop_front();
      return 1;
    }
    const int32_t left = wait_ms > 0 ? RemainingMs(deadline) : 0;
    bool drained = false;
    const int32_t rc = !watch->following      ? Start(watch)
                       : watch->push.joined() ? FollowPushed(watch, left, at_once, &drained)
                                              : FollowPolled(watch, left, &drained);
    if (rc != VAR_OK) return rc;
    if (watch->ready.empty() && watch->following && drained &&
        (wait_ms == 0 || RemainingMs(deadline) == 0))
      return 0;
  }
}

}  // namespace

extern "C" {

int32_t var_watch_open_with_keys(const char *endpoint, int32_t timeout_ms, const char *key_file,
                                 const char *server_key_file, var_watch **watch) {
  if (watch == nullptr) return VAR_ERR_PARAM;
  *watch = nullptr;
  return Guarded([&]() -> int32_t {
    var_watch *opened = new (std::nothrow) var_watch;
    if (opened == nullptr) return VAR_CLIENT_ERR_NO_MEMORY;
    const int32_t rc = Connect(&opened->client, endpoint, timeout_ms, key_file, server_key_file);
    if (rc != VAR_OK) {
      delete opened;
      return rc;
    }
    if (key_file != nullptr) {
      opened->key_file = key_file;
      opened->server_key_file = server_key_file != nullptr ? server_key_file : "";
    }
    *watch = opened;
    return VAR_OK;
  });
}

int32_t var_watch_open(const char *endpoint, int32_t timeout_ms, var_watch **watch) {
  return var_watch_open_with_keys(endpoint, timeout_ms, nullptr, nullptr, watch);
}

void var_watch_close(var_watch *watch) { delete watch; }

int32_t var_watch_next(var_watch *watch, var_watch_event *event, int32_t wait_ms) {
  if (watch == nullptr || event == nullptr || wait_ms < 0) return VAR_ERR_PARAM;
  return Guarded([&] { return NextEvent(watch, event, wait_ms, wait_ms == 0); });
}

int32_t var_watch_next_many(var_watch *watch, var_watch_event *events, int32_t max, int32_t wait_ms,
                            int32_t *count) {
  if (count != nullptr) *count = 0;
  if (watch == nullptr || events == nullptr || max < 1 || wait_ms < 0 || count == nullptr)
    return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    int32_t got = NextEvent(watch, &events[0], wait_ms, false);
    while (got == 1 && ++*count < max) {
      // Without a pushed feed every further event would be another request.
      if (watch->ready.empty() && !watch->push.joined()) break;
      got = NextEvent(watch, &events[*count], 0, false);
    }
    // Events already taken are answered; the fault shows again on the next call.
    return got < 0 && *count == 0 ? got : static_cast<int32_t>(VAR_OK);
  });
}

int32_t var_watch_skip_states(var_watch *watch) {
  if (watch == nullptr) return VAR_ERR_PARAM;
  watch->states_wanted = false;
  return VAR_OK;
}

int32_t var_watch_point(const var_watch *watch, var_feed_point *point) {
  if (watch == nullptr || point == nullptr) return VAR_ERR_PARAM;
  point->epoch = watch->epoch;
  point->seq = watch->position;
  return VAR_OK;
}

int32_t var_watch_take_int_var(var_watch *watch, const char *name, int32_t expected,
                               int32_t timeout_ms) {
  if (watch == nullptr || name == nullptr) return VAR_ERR_PARAM;
  return Guarded([&]() -> int32_t {
    const Clock::time_point deadline = timeout_ms < 0
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // The watch stands at a position before the attempt, so a change made
      // after a failed attempt is always seen.
      while (!watch->following || !watch->ready.empty()) {
        var_watch_event skipped;
        const int32_t got = var_watch_next(watch, &skipped, 0);
        if (got < 0) return got;
        if (got == 0) break;
      }
      const int32_t rc = var_client_wait_int_var(&watch->client, name, expected);
      if (rc != VAR_ERR_WAIT) return rc;
      for (bool touched = false; !touched;) {
        const int32_t left = RemainingMs(deadline);
        if (left == 0) return static_cast<int32_t>(VAR_ERR_WAIT);
        var_watch_event event;
        const int32_t got = var_watch_next(watch, &event, std::min(left, kLongestHoldMs));
        if (got < 0) return got;
        touched =
            got == 1 && (event.what == VAR_WATCH_RESYNC ||
                         (event.what == VAR_WATCH_CHANGE &&
                          std::strncmp(event.event.name, name, sizeof event.event.name) == 0));
      }
    }
  });
}

}  // extern "C"
