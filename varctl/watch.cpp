// watch.cpp: varctl watch, over the C client library's follower (var_watch).
//
// The watcher keeps the registry as the follower delivers it and prints each
// change of a watched variable. When the follower resynchronises (the host
// restarted, or the changes after its position are gone), the watcher says
// so on a line of its own once the new states are in, and prints every
// watched variable that they show changed, so a resynchronisation is never
// hidden and the view always ends where the host is. A host that stops
// answering is asked again until it does: a restart then shows as a new
// epoch. A watched name or pattern that nothing has at the start is said at
// once, on a line of its own after the first; the watch goes on and prints
// the variable's creation.
#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "feed_commands.h"
#include "feed_print.h"
#include "name_patterns.h"
#include "output.h"
#include "var.h"

namespace varctl {
namespace {

constexpr int kRetryPauseMs = 200;  // between calls to a host that did not answer
constexpr int32_t kWaitMs = 1000;   // the longest one ask of the follower waits

struct State {
  std::string name;
  int32_t type = 0;
  std::string value;
};

using View = std::map<int32_t, State>;

class Watcher {
 public:
  Watcher(Connection &remote, FeedArguments &args, FeedPrinter &printer)
      : remote_(remote),
        printer_(printer),
        names_(args.words.begin(), args.words.end()),
        count_(args.count) {}

  Outcome Run() {
    WatchHandle watch;
    Outcome outcome = remote_.OpenWatch(&watch);
    if (!outcome.ok()) return outcome;
    while (!Done()) {
      var_watch_event event;
      const int32_t got = var_watch_next(watch.get(), &event, kWaitMs);
      if (got < 0) {
        outcome = started_ ? WaitForAnswer(got) : remote_.CheckWatch(got);
        if (!outcome.ok()) return outcome;
        continue;
      }
      told_silence_ = false;
      if (got == 1) Take(watch.get(), event);
    }
    return Outcome::Ok();
  }

 private:
  // The host may be restarting; its new epoch will show when it answers.
  Outcome WaitForAnswer(int32_t rc) {
    const Outcome outcome = remote_.CheckWatch(rc);
    const bool going_down =
        outcome.kind == Outcome::Kind::kResult && outcome.code == VAR_ERR_NOT_INIT;
    if (outcome.kind != Outcome::Kind::kNoAnswer && !going_down) return outcome;
    if (!told_silence_) printer_.err << "varctl: no answer; still trying" << std::endl;
    told_silence_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
    return Outcome::Ok();
  }

  void Take(var_watch *watch, const var_watch_event &event) {
    switch (event.what) {
      case VAR_WATCH_STATE:
        walked_[event.event.id] = State{event.event.name, event.event.type, event.event.value};
        break;
      case VAR_WATCH_READY: Ready(watch); break;
      case VAR_WATCH_CHANGE: Change(event.event); break;
      case VAR_WATCH_RESYNC:
        var_watch_point(watch, &resync_from_);
        resynchronising_ = true;
        break;
      default: break;  // a kind of event this watcher does not know
    }
  }

  // The states are in: the watch starts, or a resynchronisation ends.
  void Ready(var_watch *watch) {
    var_feed_point point = {};
    var_watch_point(watch, &point);
    epoch_ = point.epoch;
    View old = std::move(view_);
    view_ = std::move(walked_);
    walked_.clear();
    if (!started_) {
      started_ = true;
      PrintStart(point);
      for (const std::string &word : names_)
        if (!MatchesAnyKnown(word)) PrintMissing(word);
      return;
    }
    if (!resynchronising_) return;
    resynchronising_ = false;
    PrintResync(point);
    for (const auto &[id, state] : view_) {
      const auto before = old.find(id);
      const bool same = before != old.end() && before->second.value == state.value &&
                        before->second.type == state.type && before->second.name == state.name;
      if (!same && Watched(id, state.name)) PrintState(id, state, point.seq);
    }
  }

  void Change(const var_event &event) {
    view_[event.id] = State{event.name, event.type, event.value};
    if (Watched(event.id, event.name)) Print(event);
  }

  bool Done() const { return count_ && printed_ >= *count_; }

  // By name or pattern, under the name the event has or the one it had.
  bool Watched(int32_t id, const std::string &name) const {
    if (MatchesAny(names_, name)) return true;
    const auto known = view_.find(id);
    return known != view_.end() && MatchesAny(names_, known->second.name);
  }

  void Print(const var_event &event) {
    ++printed_;
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"epoch", epoch_},
                               {"seq", event.seq},
                               {"kind", KindName(event.kind)},
                               {"id", event.id},
                               {"name", std::string(event.name)},
                               {"type", TypeName(event.type)},
                               {"value", std::string(event.value)}});
      return;
    }
    printer_.out << Timestamp() << " #" << event.seq << ' ' << KindName(event.kind) << ' '
                 << Printable(event.name) << ' ' << Printable(event.value) << std::endl;
  }

  bool MatchesAnyKnown(const std::string &word) const {
    for (const auto &[id, state] : view_)
      if (NameMatches(word, state.name)) return true;
    return false;
  }

  // A name (or pattern) that nothing in the registry has yet: the watch
  // goes on, and its creation shows as a "create" line.
  void PrintMissing(const std::string &word) {
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"kind", "missing"},
                               {"name", word},
                               {"pattern", IsPattern(word)}});
      return;
    }
    printer_.out << Timestamp() << ' ' << Printable(word)
                 << (IsPattern(word) ? ": no variable matches yet" : ": no such variable yet")
                 << "; watching for its creation" << std::endl;
  }

  // Where the watch starts: every change after this line is printed.
  void PrintStart(const var_feed_point &point) {
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"kind", "start"},
                               {"epoch", point.epoch},
                               {"seq", point.seq},
                               {"count", view_.size()}});
      return;
    }
    printer_.out << Timestamp() << " watching from #" << point.seq << " (epoch " << point.epoch
                 << ", " << view_.size() << " variables)" << std::endl;
  }

  void PrintResync(const var_feed_point &point) {
    const bool restart = point.epoch != resync_from_.epoch;
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"kind", "resync"},
                               {"reason", restart ? "restart" : "missed"},
                               {"after", resync_from_.seq},
                               {"epoch", point.epoch},
                               {"seq", point.seq}});
    } else if (restart) {
      printer_.out << Timestamp() << " resync: the host restarted (epoch " << point.epoch
                   << "); state at #" << point.seq << std::endl;
    } else {
      printer_.out << Timestamp() << " resync: changes after #" << resync_from_.seq
                   << " are gone; state at #" << point.seq << std::endl;
    }
  }

  void PrintState(int32_t id, const State &state, uint64_t seq) {
    if (printer_.json) {
      PrintJson(printer_.out, {{"time", Timestamp()},
                               {"epoch", epoch_},
                               {"seq", seq},
                               {"kind", "state"},
                               {"id", id},
                               {"name", state.name},
                               {"type", TypeName(state.type)},
                               {"value", state.value}});
      return;
    }
    printer_.out << Timestamp() << " #" << seq << " state " << Printable(state.name) << ' '
                 << Printable(state.value) << std::endl;
  }

  Connection &remote_;
  FeedPrinter &printer_;
  std::set<std::string> names_;
  std::optional<int64_t> count_;
  int64_t printed_ = 0;
  bool started_ = false;             // the first states are in
  bool resynchronising_ = false;     // a resynchronisation's states are coming
  bool told_silence_ = false;        // the user was told that the host does not answer
  var_feed_point resync_from_ = {};  // where the watch stood when it resynchronised
  uint64_t epoch_ = 0;
  View view_;    // the registry as the watch last knew it whole
  View walked_;  // the states of the walk under way
};

}  // namespace

Outcome Watch(Connection &remote, FeedArguments &args, FeedPrinter &printer) {
  return Watcher(remote, args, printer).Run();
}

}  // namespace varctl
