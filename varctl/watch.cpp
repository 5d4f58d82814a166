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
#include "registry_view.h"
#include "var.h"

namespace varctl {
namespace {

constexpr int kRetryPauseMs = 200;    // between calls to a host that did not answer

class Watcher {
 public:
  Watcher(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer)
      : client_(remote), printer_(printer), names_(args.words.begin(), args.words.end()), count_(args.count) {}

  Outcome Run(int timeout_ms) {
    Outcome outcome = Walk(client_, &view_);
    if (!outcome.ok()) return outcome;
    PrintStart();
    const int hold_ms = std::clamp(timeout_ms / 2, 1, kLongestHoldMs);
    bool told_silence = false;
    while (!Done()) {
      ChangesReply reply;
      outcome = client_.Changes(view_.epoch, view_.position, kEventsPerCall, hold_ms, &reply);
      const bool going_down = outcome.kind == Outcome::Kind::kResult && outcome.code == VAR_ERR_NOT_INIT;
      if (outcome.kind == Outcome::Kind::kNoAnswer || going_down) {
        // The host may be restarting; its new epoch will show when it answers.
        if (!told_silence) printer_.err << "varctl: no answer; still trying" << std::endl;
        told_silence = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
        continue;
      }
      if (!outcome.ok()) return outcome;
      told_silence = false;
      if (reply.missed || reply.epoch != view_.epoch) {
        outcome = Resynchronise(reply);
        if (!outcome.ok()) return outcome;
        continue;
      }
      for (const FeedEvent &event : reply.events) {
        if (view_.Counts(event)) {
          view_.Apply(event);
          if (Watched(event.id, event.name)) Print(event);
        }
        view_.Advance(event.seq);
        if (Done()) break;
      }
      // Empty: the hold ran out, or the host had no place to hold it.
      if (reply.events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
    }
    return Outcome::Ok();
  }

 private:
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
      PrintJson(printer_.out, {{"time", Timestamp()}, {"epoch", view_.epoch}, {"seq", event.seq},
                               {"kind", KindName(event.kind)}, {"id", event.id}, {"name", event.name},
                               {"type", TypeName(event.type)}, {"value", event.value}});
      return;
    }
    printer_.out << Timestamp() << " #" << event.seq << ' ' << KindName(event.kind) << ' '
                 << Printable(event.name) << ' ' << Printable(event.value) << std::endl;
  }

  // Where the watch starts: every change after this line is printed.
  void PrintStart() {
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()}, {"kind", "start"}, {"epoch", view_.epoch},
                               {"seq", view_.position}, {"count", view_.vars.size()}});
      return;
    }
    printer_.out << Timestamp() << " watching from #" << view_.position << " (epoch " << view_.epoch << ", "
                 << view_.vars.size() << " variables)" << std::endl;
  }

  // Says why, walks a new snapshot and shows what it changed.
  Outcome Resynchronise(const ChangesReply &reply) {
    const bool restart = reply.epoch != view_.epoch;
    View old = std::move(view_);
    Outcome outcome = Walk(client_, &view_);
    if (!outcome.ok()) return outcome;
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()}, {"kind", "resync"},
                               {"reason", restart ? "restart" : "missed"}, {"after", old.position},
                               {"epoch", view_.epoch}, {"seq", view_.position}});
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
      PrintJson(printer_.out, {{"time", Timestamp()}, {"epoch", view_.epoch}, {"seq", view_.position},
                               {"kind", "state"}, {"id", state.id}, {"name", state.name},
                               {"type", TypeName(state.type)}, {"value", state.value}});
      return;
    }
    printer_.out << Timestamp() << " #" << view_.position << " state " << Printable(state.name) << ' '
                 << Printable(state.value) << std::endl;
  }

  FeedClient client_;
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
