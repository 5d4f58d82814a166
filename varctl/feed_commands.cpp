// feed_commands.cpp: see feed_commands.h.
//
// watch keeps a view of the registry: a snapshot walked page by page, then
// the events after it, applied by the rule of docs/protocol.md (an event
// counts when it is newer than the page that covers its variable). When the
// host answers that the events after the view's position are gone, or with
// another epoch, watch says so on a line of its own, walks a new snapshot and
// prints every watched variable that the snapshot shows changed, so a
// resynchronisation is never hidden and the view always ends where the host
// is.
#include "feed_commands.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "feed_client.h"
#include "output.h"
#include "result_codes.h"
#include "var.h"

namespace varctl {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int32_t kPageSize = 1000;
constexpr int32_t kEventsPerCall = 1000;
constexpr int kLongestHoldMs = 1000;      // what the host holds a subscribe at most
constexpr int kRetryPauseMs = 200;        // between calls to a host that did not answer
constexpr int kBusyPauseMs = 50;          // after a subscribe answered at once, empty

void PrintJson(std::ostream &out, const json &object) {
  out << object.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

const char *TypeName(int32_t type) {
  switch (type) {
    case VAR_TYPE_INT: return "int";
    case VAR_TYPE_DOUBLE: return "real";
    default: return "text";
  }
}

const char *KindName(int32_t kind) {
  switch (kind) {
    case VAR_CHANGE_WRITE: return "write";
    case VAR_CHANGE_WAIT: return "wait";
    case VAR_CHANGE_CREATE: return "create";
    case VAR_CHANGE_UPDATE: return "update";
    default: return "change";
  }
}

// UTC, to the millisecond: 2026-12-24T07:01:42.123Z.
std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc = {};
  gmtime_r(&seconds, &utc);
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

VarTarget TargetOf(const std::string &word) {
  VarTarget target;
  const bool digits = !word.empty() && word.size() < 10 &&
                      std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && std::stoi(word) != 0)
    target.id = std::stoi(word);
  else
    target.name = word;
  return target;
}

std::string Refusal(const std::string &name, int32_t code) {
  return "varctl: " + Printable(name) + ": " + Printable(CodeMessage(code));
}

// The registry as a peer knows it: every variable, the epoch, and for each
// page of the last walk the ids it covers and the number it is exact at.
struct View {
  struct Page {
    int32_t after, last;
    uint64_t seq;
  };
  uint64_t epoch = 0;
  uint64_t position = 0;  // the events after it are still to come
  std::map<int32_t, VarState> vars;
  std::vector<Page> pages;  // forgotten once the position passes them all

  // Whether an event brings news to the view.
  bool Counts(const FeedEvent &event) const {
    for (const Page &page : pages)
      if (event.id > page.after && event.id <= page.last) return event.seq > page.seq;
    return true;
  }

  void Apply(const FeedEvent &event) {
    VarState &state = vars[event.id];
    state.id = event.id;
    state.name = event.name;
    state.type = event.type;
    state.value = event.value;
  }

  void Advance(uint64_t seq) {
    position = std::max(position, seq);
    const bool passed = std::all_of(pages.begin(), pages.end(), [&](const Page &page) { return page.seq <= position; });
    if (passed) pages.clear();
  }
};

// Walks a snapshot, page by page; a walk that meets two epochs starts again.
Outcome Walk(FeedClient &client, View *view) {
  for (;;) {
    View fresh;
    int32_t after = 0;
    bool more = true, restarted = false;
    while (more) {
      SnapshotPage page;
      Outcome outcome = client.Snapshot(after, kPageSize, &page);
      if (!outcome.ok()) return outcome;
      if (fresh.pages.empty()) fresh.epoch = page.epoch;
      if (page.epoch != fresh.epoch) {
        restarted = true;
        break;
      }
      more = page.more;
      const int32_t last = more && !page.states.empty() ? page.states.back().id : INT32_MAX;
      fresh.pages.push_back({after, last, page.seq});
      for (VarState &state : page.states) fresh.vars[state.id] = std::move(state);
      after = last;
    }
    if (restarted) continue;
    fresh.position = fresh.pages.front().seq;
    for (const View::Page &page : fresh.pages) fresh.position = std::min(fresh.position, page.seq);
    *view = std::move(fresh);
    return Outcome::Ok();
  }
}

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

Outcome RunWatch(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
  return Watcher(remote, args, printer).Run(args.timeout_ms);
}

Outcome Done(Outcome outcome, FeedPrinter &printer) {
  if (outcome.ok() && printer.json) PrintJson(printer.out, {{"ok", true}});
  return outcome;
}

Outcome RunSave(RemoteVars &remote, FeedArguments &, FeedPrinter &printer) {
  return Done(FeedClient(remote).Save(), printer);
}

Outcome RunLock(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
  return Done(FeedClient(remote).Lock(TargetOf(args.target), true), printer);
}

Outcome RunUnlock(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
  return Done(FeedClient(remote).Lock(TargetOf(args.target), false), printer);
}

Outcome RunInfo(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
  return Describe(remote, args.target, printer);
}

Outcome RunStats(RemoteVars &remote, FeedArguments &, FeedPrinter &printer) {
  ServerStats stats;
  Outcome outcome = FeedClient(remote).Stats(&stats);
  if (!outcome.ok()) return outcome;
  if (printer.json) {
    json procedures = json::array(), feed = json::object();
    for (const ProcedureFigures &p : stats.procedures)
      procedures.push_back({{"name", p.name}, {"calls", p.calls}, {"errors", p.errors},
                            {"p50_us", p.p50_us}, {"p99_us", p.p99_us}});
    for (const auto &[name, value] : stats.counters) feed[name] = value;
    PrintJson(printer.out, {{"ok", true}, {"procedures", procedures}, {"counters", feed}});
    return outcome;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%-14s %10s %8s %8s %8s", "PROCEDURE", "CALLS", "ERRORS", "P50_US", "P99_US");
  printer.out << line << '\n';
  for (const ProcedureFigures &p : stats.procedures) {
    std::snprintf(line, sizeof line, "%-14s %10llu %8llu %8llu %8llu", Printable(p.name).c_str(),
                  static_cast<unsigned long long>(p.calls), static_cast<unsigned long long>(p.errors),
                  static_cast<unsigned long long>(p.p50_us), static_cast<unsigned long long>(p.p99_us));
    printer.out << line << '\n';
  }
  for (const auto &[name, value] : stats.counters) printer.out << Printable(name) << ' ' << value << '\n';
  return outcome;
}

// The registry as dump writes it: ascending ids, no ids, no positions, so
// that a dump of a registry made by loading a dump is the same.
Outcome DumpJson(RemoteVars &remote, json *dump) {
  std::vector<VarRecord> records;
  Outcome outcome = remote.GetVarList(&records);
  if (!outcome.ok()) return outcome;
  FeedClient client(remote);
  View view;
  outcome = Walk(client, &view);
  if (!outcome.ok()) return outcome;
  json variables = json::array();
  for (const VarRecord &record : records) {
    const auto state = view.vars.find(record.id);
    if (state == view.vars.end()) continue;  // created between the two reads
    variables.push_back({{"name", record.name}, {"desc", record.desc}, {"persist", record.persist != 0},
                         {"type", TypeName(state->second.type)}, {"value", state->second.value}});
  }
  *dump = {{"variables", variables}};
  return Outcome::Ok();
}

Outcome RunDump(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
  json dump;
  Outcome outcome = DumpJson(remote, &dump);
  if (!outcome.ok()) return outcome;
  const std::string text = dump.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (args.words.empty()) {
    printer.out << text << std::flush;
    return outcome;
  }
  std::ofstream file(args.words[0], std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) return Outcome::Usage("cannot write " + args.words[0]);
  if (printer.json) PrintJson(printer.out, {{"ok", true}, {"count", dump["variables"].size()}});
  return outcome;
}

struct Loaded {
  std::string name, desc, value;
  bool persist = false;
};

Outcome ReadDump(const std::string &path, std::vector<Loaded> *loaded) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Outcome::Usage("cannot read " + path);
  const json dump = json::parse(file, nullptr, false);
  if (!dump.is_object() || !dump.contains("variables") || !dump["variables"].is_array())
    return Outcome::Usage(path + " is not a dump: it needs {\"variables\": [...]}");
  for (const json &entry : dump["variables"]) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
        !entry.contains("value") || !entry["value"].is_string())
      return Outcome::Usage(path + ": every variable needs a text name and a text value");
    Loaded item;
    item.name = entry["name"];
    item.value = entry["value"];
    if (entry.contains("desc") && entry["desc"].is_string()) item.desc = entry["desc"];
    if (entry.contains("persist")) item.persist = entry["persist"].is_boolean() ? entry["persist"].get<bool>()
                                                                              : entry["persist"] != 0;
    loaded->push_back(std::move(item));
  }
  return Outcome::Ok();
}

// Creates the variables the host lacks and sets the others; every refusal
// is reported with its code, and the first one decides the exit status.
Outcome RunLoad(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
  if (args.words.size() != 1) return Outcome::Usage("load takes one FILE");
  std::vector<Loaded> loaded;
  Outcome outcome = ReadDump(args.words[0], &loaded);
  if (!outcome.ok()) return outcome;
  std::vector<VarRecord> existing;
  outcome = remote.GetVarList(&existing);
  if (!outcome.ok()) return outcome;
  std::set<std::string> present;
  for (const VarRecord &record : existing) present.insert(record.name);

  Outcome first_refusal = Outcome::Ok();
  json refused = json::array();
  int created = 0, set = 0;
  auto refuse = [&](const std::string &name, int32_t code) {
    if (first_refusal.ok()) first_refusal = Outcome::Result(code);
    refused.push_back({{"name", name}, {"code", code}, {"code_name", CodeName(code)}});
    if (!printer.json) printer.err << Refusal(name, code) << '\n';
  };
  std::vector<VarTarget> targets;
  std::vector<std::string> values;
  auto flush = [&]() -> Outcome {
    if (targets.empty()) return Outcome::Ok();
    std::vector<int32_t> results;
    Outcome sent = FeedClient(remote).BatchSet(targets, values, &results);
    if (!sent.ok()) return sent;
    for (size_t i = 0; i < results.size(); ++i)
      results[i] == VAR_OK ? void(++set) : refuse(targets[i].name, results[i]);
    targets.clear();
    values.clear();
    return Outcome::Ok();
  };
  for (const Loaded &item : loaded) {
    if (present.count(item.name) == 0) {
      VarRecord record;
      record.name = item.name;
      record.desc = item.desc;
      record.initval = item.value;
      record.persist = item.persist ? 1 : 0;
      int32_t id = 0;
      Outcome made = remote.CreateVar(record, &id);
      if (made.kind == Outcome::Kind::kResult)
        refuse(item.name, made.code);
      else if (!made.ok())
        return made;
      else
        ++created, present.insert(item.name);
      continue;
    }
    targets.push_back(VarTarget{0, item.name});
    values.push_back(item.value);
    if (targets.size() == kBatchSetMax) {
      outcome = flush();
      if (!outcome.ok()) return outcome;
    }
  }
  outcome = flush();
  if (!outcome.ok()) return outcome;
  if (printer.json)
    PrintJson(printer.out, {{"ok", first_refusal.ok()}, {"created", created}, {"set", set}, {"refused", refused}});
  printer.reported = true;
  return first_refusal;
}

}  // namespace

bool IsPair(const std::string &word) { return word.find('=') != std::string::npos; }

void AddFeedCommands(CLI::App &app, FeedArguments &args, FeedRun *run) {
  auto add = [&](const char *name, const char *about, FeedRun chosen) {
    CLI::App *command = app.add_subcommand(name, about);
    command->callback([run, chosen] { *run = chosen; });
    return command;
  };
  CLI::App *watch = add("watch",
                        "print one timestamped line per change of the named variables (all when none is "
                        "named), following the host's change feed; resynchronisations are shown",
                        RunWatch);
  watch->add_option("NAME", args.words, "variables to watch");
  watch->add_option("--count", args.count, "stop after this many changes")->check(CLI::PositiveNumber);
  add("save", "save the registry to the variable file now (var_save)", RunSave);
  add("lock", "lock a variable, NAME or ID, against writes by name or id", RunLock)
      ->add_option("VAR", args.target, "the variable's name or id")->required();
  add("unlock", "unlock a variable, NAME or ID", RunUnlock)
      ->add_option("VAR", args.target, "the variable's name or id")->required();
  add("stats", "the host's figures: calls, errors and latencies per procedure, and the feed's counters",
      RunStats);
  add("dump", "write every variable (name, desc, persist, type, value) as JSON to FILE or stdout", RunDump)
      ->add_option("FILE", args.words, "where to write")->expected(0, 1);
  add("load", "create the variables of a dump that the host lacks and set the others", RunLoad)
      ->add_option("FILE", args.words, "a file written by dump")->required();
  add("info", "describe a variable, NAME or ID: type, lock, persistence, current and initial value", RunInfo)
      ->add_option("VAR", args.target, "the variable's name or id")->required();
}

Outcome GetMany(RemoteVars &remote, const std::vector<std::string> &names, FeedPrinter &printer) {
  FeedClient client(remote);
  Outcome first_refusal = Outcome::Ok();
  json values = json::array();
  for (size_t start = 0; start < names.size(); start += kBatchGetMax) {
    std::vector<VarTarget> targets;
    for (size_t i = start; i < std::min(names.size(), start + kBatchGetMax); ++i)
      targets.push_back(VarTarget{0, names[i]});
    std::vector<ItemResult> results;
    Outcome outcome = client.BatchGet(targets, &results);
    if (!outcome.ok()) return outcome;
    for (size_t i = 0; i < results.size(); ++i) {
      const std::string &name = targets[i].name;
      const ItemResult &item = results[i];
      if (item.result != VAR_OK && first_refusal.ok()) first_refusal = Outcome::Result(item.result);
      if (printer.json) {
        json entry = {{"name", name}, {"result", item.result}};
        if (item.result == VAR_OK) {
          entry["type"] = TypeName(item.type);
          entry["value"] = item.value;
        } else {
          entry["code_name"] = CodeName(item.result);
        }
        values.push_back(entry);
      } else if (item.result == VAR_OK) {
        printer.out << Printable(name) << '=' << Printable(item.value) << '\n';
      } else {
        printer.err << Refusal(name, item.result) << '\n';
      }
    }
  }
  if (printer.json) PrintJson(printer.out, {{"ok", first_refusal.ok()}, {"values", values}});
  printer.reported = true;
  return first_refusal;
}

Outcome SetMany(RemoteVars &remote, const std::vector<std::string> &pairs, FeedPrinter &printer) {
  std::vector<VarTarget> targets;
  std::vector<std::string> values;
  for (const std::string &pair : pairs) {
    const size_t equals = pair.find('=');
    targets.push_back(VarTarget{0, pair.substr(0, equals)});
    values.push_back(pair.substr(equals + 1));
  }
  FeedClient client(remote);
  Outcome first_refusal = Outcome::Ok();
  json results_json = json::array();
  for (size_t start = 0; start < targets.size(); start += kBatchSetMax) {
    const size_t end = std::min(targets.size(), start + kBatchSetMax);
    const std::vector<VarTarget> chunk(targets.begin() + start, targets.begin() + end);
    const std::vector<std::string> chunk_values(values.begin() + start, values.begin() + end);
    std::vector<int32_t> results;
    Outcome outcome = client.BatchSet(chunk, chunk_values, &results);
    if (!outcome.ok()) return outcome;
    for (size_t i = 0; i < results.size(); ++i) {
      if (results[i] != VAR_OK && first_refusal.ok()) first_refusal = Outcome::Result(results[i]);
      if (printer.json)
        results_json.push_back({{"name", chunk[i].name}, {"result", results[i]}, {"code_name", CodeName(results[i])}});
      else if (results[i] != VAR_OK)
        printer.err << Refusal(chunk[i].name, results[i]) << '\n';
    }
  }
  if (printer.json) PrintJson(printer.out, {{"ok", first_refusal.ok()}, {"results", results_json}});
  printer.reported = true;
  return first_refusal;
}

Outcome Describe(RemoteVars &remote, const std::string &name_or_id, FeedPrinter &printer) {
  Description d;
  Outcome outcome = FeedClient(remote).Describe(TargetOf(name_or_id), &d);
  if (!outcome.ok()) return outcome;
  if (printer.json) {
    PrintJson(printer.out, {{"ok", true}, {"id", d.id}, {"name", d.name}, {"desc", d.desc},
                            {"initval", d.initval}, {"persist", d.persist}, {"type", TypeName(d.type)},
                            {"locked", d.locked != 0}, {"value", d.value}});
    return outcome;
  }
  const std::vector<std::pair<const char *, std::string>> rows = {
      {"id", std::to_string(d.id)},       {"name", Printable(d.name)},
      {"desc", Printable(d.desc)},        {"initval", Printable(d.initval)},
      {"persist", d.persist ? "yes" : "no"}, {"type", TypeName(d.type)},
      {"locked", d.locked ? "yes" : "no"},   {"value", Printable(d.value)}};
  for (const auto &[key, value] : rows) {
    std::string line = std::string(key) + std::string(9 - std::string(key).size(), ' ') + value;
    line.erase(line.find_last_not_of(' ') + 1);
    printer.out << line << '\n';
  }
  return outcome;
}

Outcome BlockingWait(RemoteVars &remote, const std::string &name, int32_t expected,
                     std::optional<int> timeout_ms, FeedPrinter &printer) {
  FeedClient client(remote);
  const auto deadline = timeout_ms ? Clock::now() + std::chrono::milliseconds(*timeout_ms) : Clock::time_point::max();
  for (;;) {
    // The position comes first: a change after it, however soon, is seen.
    ChangesReply position;
    Outcome outcome = client.Changes(0, 0, 1, 0, &position);
    if (!outcome.ok()) return outcome;
    outcome = remote.WaitIntVar(name, expected);
    if (outcome.ok() || outcome.kind != Outcome::Kind::kResult || outcome.code != VAR_ERR_WAIT) {
      if (outcome.ok() && printer.json) PrintJson(printer.out, {{"ok", true}});
      return outcome;
    }
    uint64_t after = position.seq;
    bool touched = false;
    while (!touched) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Outcome::Result(VAR_ERR_WAIT);
      ChangesReply reply;
      const int hold = static_cast<int>(std::min<int64_t>(left, kLongestHoldMs));
      outcome = client.Changes(position.epoch, after, kEventsPerCall, std::max(hold, 1), &reply);
      if (!outcome.ok()) return outcome;
      if (reply.missed) break;  // take a new position and try again
      for (const FeedEvent &event : reply.events) {
        after = event.seq;
        touched = touched || event.name == name;
      }
      if (reply.events.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(kBusyPauseMs));
    }
  }
}

}  // namespace varctl
