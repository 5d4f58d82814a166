// watch.cpp: varctl watch.
//
// The watcher keeps a view of the registry (registry_view.h) and prints each
// event that brings it news. When the host answers that the events after
// the view's position are gone, or with another epoch, the watcher says so
// on a line of its own, walks a new snapshot and prints every watched
// variable that the snapshot shows changed, so a resynchronisation is never
// hidden and the view always ends where the host is. A host that stops
// answering is asked again until it does: a restart then shows as a new
// epoch.
//
// The watcher follows the host's pushed feed (push_feed.h) when the host
// offers one: it joins the stream before it walks the snapshot, applies each
// pushed event that follows its position directly, and skips those the
// snapshot already holds. A gap in the numbers, a heartbeat or discontinuity
// ahead of its position, another epoch, an unreadable message or a silent
// stream make it ask the host for the changes after its position, which
// brings it level or tells it to resynchronise. A host without a publish
// socket is asked for changes over and over instead.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "feed_client.h"
#include "feed_commands.h"
#include "feed_print.h"
#include "output.h"
#include "push_feed.h"
#include "registry_view.h"
#include "var.h"

namespace varctl {
namespace {

constexpr int kRetryPauseMs = 200;  // between calls to a host that did not answer
// The host heartbeats about once a second: a stream quiet for longer than
// this is asked whether it is alive.
constexpr int kPushSilenceMs = 3000;

class Watcher {
 public:
  Watcher(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer)
      : remote_(remote),
        client_(remote),
        printer_(printer),
        names_(args.words.begin(), args.words.end()),
        count_(args.count) {}

  Outcome Run(int timeout_ms) {
    Join();
    Outcome outcome = Walk(client_, &view_);
    if (!outcome.ok()) return outcome;
    PrintStart();
    const int hold_ms = std::clamp(timeout_ms / 2, 1, kLongestHoldMs);
    while (!Done()) {
      outcome = pushed_ ? FollowPushed() : Poll(hold_ms, true);
      if (!outcome.ok()) return outcome;
    }
    return Outcome::Ok();
  }

 private:
  // Joins the pushed stream and waits for its first message (a heartbeat
  // or a discontinuity), so that a snapshot walked after it is covered by
  // what the stream sends.
  void Join() {
    pushed_ = push_.Open(remote_);
    PushedMessage first;
    if (pushed_) (void)push_.Receive(kPushSilenceMs, &first);
  }

  Outcome FollowPushed() {
    PushedMessage message;
    if (push_.Receive(kPushSilenceMs, &message) && message.epoch == view_.epoch) {
      const FeedEvent &event = message.event;
      const bool next =
          message.kind == PushedMessage::Kind::kEvent && event.seq == view_.position + 1;
      if (next) {
        Take(event);
        return Outcome::Ok();
      }
      if (message.kind != PushedMessage::Kind::kUnreadable && event.seq <= view_.position)
        return Outcome::Ok();
    }
    // A gap, another epoch or silence: the host says what was missed.
    return CatchUp();
  }

  // Asks for changes until the view stands where the host did when first
  // asked, or an answer brings nothing new (a number may stand for no event).
  Outcome CatchUp() {
    uint64_t target = 0;
    uint64_t before = 0;
    do {
      before = view_.position;
      uint64_t host_seq = 0;
      const Outcome outcome = Poll(0, false, &host_seq);
      if (!outcome.ok() || silent_) return outcome;
      if (target == 0) target = host_seq;
    } while (!Done() && view_.position < target && view_.position != before);
    return Outcome::Ok();
  }

  // One call for the changes after the view's position, held up to hold_ms
  // when above 0. pause: whether an empty answer waits a little before the
  // next call. *host_seq: the host's latest number, or the new position
  // after a resynchronisation.
  Outcome Poll(int hold_ms, bool pause, uint64_t *host_seq = nullptr) {
    ChangesReply reply;
    Outcome outcome = client_.Changes(view_.epoch, view_.position, kEventsPerCall, hold_ms, &reply);
    const bool going_down =
        outcome.kind == Outcome::Kind::kResult && outcome.code == VAR_ERR_NOT_INIT;
    silent_ = outcome.kind == Outcome::Kind::kNoAnswer || going_down;
    if (silent_) {
      // The host may be restarting; its new epoch will show when it answers.
      if (!told_silence_) printer_.err << "varctl: no answer; still trying" << std::endl;
      told_silence_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
      return Outcome::Ok();
    }
    if (!outcome.ok()) return outcome;
    told_silence_ = false;
    if (reply.missed || reply.epoch != view_.epoch) {
      outcome = Resynchronise(reply);
      if (host_seq != nullptr) *host_seq = view_.position;
      return outcome;
    }
    if (host_seq != nullptr) *host_seq = reply.seq;
    for (const FeedEvent &event : reply.events) {
      Take(event);
      if (Done()) break;
    }
    // Empty: the hold ran out, or the host had no place to hold it.
    if (pause && reply.events.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
    return Outcome::Ok();
  }

  void Take(const FeedEvent &event) {
    if (view_.Counts(event)) {
      view_.Apply(event);
      if (Watched(event.id, event.name)) Print(event);
    }
    view_.Advance(event.seq);
  }

  bool Done() const { return count_ && printed_ >= *count_; }

  bool Watched(int32_t id, const std::string &name) const {
    if (names_.empty()) return true;
    if (names_.count(name) != 0) return true;
    const auto known = view_.vars.find(id);
    return known != view_.vars.end() && names_.count(known->second.name) != 0;
  }

  void Print(const FeedEvent &event) {
    ++printed_;
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"epoch", view_.epoch},
                               {"seq", event.seq},
                               {"kind", KindName(event.kind)},
                               {"id", event.id},
                               {"name", event.name},
                               {"type", TypeName(event.type)},
                               {"value", event.value}});
      return;
    }
    printer_.out << Timestamp() << " #" << event.seq << ' ' << KindName(event.kind) << ' '
                 << Printable(event.name) << ' ' << Printable(event.value) << std::endl;
  }

  // Where the watch starts: every change after this line is printed.
  void PrintStart() {
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"kind", "start"},
                               {"epoch", view_.epoch},
                               {"seq", view_.position},
                               {"count", view_.vars.size()}});
      return;
    }
    printer_.out << Timestamp() << " watching from #" << view_.position << " (epoch " << view_.epoch
                 << ", " << view_.vars.size() << " variables)" << std::endl;
  }

  // Says why, walks a new snapshot and shows what it changed.
  Outcome Resynchronise(const ChangesReply &reply) {
    const bool restart = reply.epoch != view_.epoch;
    // A new host may publish elsewhere.
    if (restart) Join();
    View old = std::move(view_);
    Outcome outcome = Walk(client_, &view_);
    if (!outcome.ok()) return outcome;
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"kind", "resync"},
                               {"reason", restart ? "restart" : "missed"},
                               {"after", old.position},
                               {"epoch", view_.epoch},
                               {"seq", view_.position}});
    } else if (restart) {
      printer_.out << Timestamp() << " resync: the host restarted (epoch " << view_.epoch
                   << "); state at #" << view_.position << std::endl;
    } else {
      printer_.out << Timestamp() << " resync: changes after #" << old.position
                   << " are gone; state at #" << view_.position << std::endl;
    }
    for (const auto &[id, state] : view_.vars) {
      const auto before = old.vars.find(id);
      const bool same = before != old.vars.end() && before->second.value == state.value &&
                        before->second.type == state.type && before->second.name == state.name;
      if (!same && Watched(id, state.name)) PrintState(state);
    }
    return Outcome::Ok();
  }

  void PrintState(const VarState &state) {
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"epoch", view_.epoch},
                               {"seq", view_.position},
                               {"kind", "state"},
                               {"id", state.id},
                               {"name", state.name},
                               {"type", TypeName(state.type)},
                               {"value", state.value}});
      return;
    }
    printer_.out << Timestamp() << " #" << view_.position << " state " << Printable(state.name)
                 << ' ' << Printable(state.value) << std::endl;
  }

  RemoteVars &remote_;
  FeedClient client_;
  PushFeed push_;
  bool pushed_ = false;        // the host's stream is joined
  bool silent_ = false;        // the last call had no answer
  bool told_silence_ = false;  // and the user was told
  FeedPrinter &printer_;
  View view_;
  std::set<std::string> names_;
  std::optional<int64_t> count_;
  int64_t printed_ = 0;
};

}  // namespace

Outcome Watch(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
  return Watcher(remote, args, printer).Run(args.timeout_ms);
}

}  // namespace varctl
