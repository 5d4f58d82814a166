// feed_commands.cpp: see feed_commands.h. watch lives in watch.cpp, dump
// and load in dump_load.cpp.
#include "feed_commands.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "feed_client.h"
#include "feed_print.h"
#include "output.h"
#include "result_codes.h"
#include "var.h"

namespace varctl {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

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
      procedures.push_back({{"name", p.name},
                            {"calls", p.calls},
                            {"errors", p.errors},
                            {"p50_us", p.p50_us},
                            {"p99_us", p.p99_us}});
    for (const auto &[name, value] : stats.counters) feed[name] = value;
    PrintJson(printer.out, {{"ok", true}, {"procedures", procedures}, {"counters", feed}});
    return outcome;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%-14s %10s %8s %8s %8s", "PROCEDURE", "CALLS", "ERRORS",
                "P50_US", "P99_US");
  printer.out << line << '\n';
  for (const ProcedureFigures &p : stats.procedures) {
    std::snprintf(
        line, sizeof line, "%-14s %10llu %8llu %8llu %8llu", Printable(p.name).c_str(),
        static_cast<unsigned long long>(p.calls), static_cast<unsigned long long>(p.errors),
        static_cast<unsigned long long>(p.p50_us), static_cast<unsigned long long>(p.p99_us));
    printer.out << line << '\n';
  }
  for (const auto &[name, value] : stats.counters)
    printer.out << Printable(name) << ' ' << value << '\n';
  return outcome;
}

}  // namespace

bool IsPair(const std::string &word) { return word.find('=') != std::string::npos; }

void AddFeedCommands(CLI::App &app, FeedArguments &args, FeedRun *run) {
  auto add = [&](const char *name, const char *about, FeedRun chosen) {
    CLI::App *command = app.add_subcommand(name, about);
    command->callback([run, chosen] { *run = chosen; });
    return command;
  };
  CLI::App *watch =
      add("watch",
          "print one timestamped line per change of the named variables (all when none is "
          "named), following the host's change feed; resynchronisations are shown",
          Watch);
  watch->add_option("NAME", args.words, "variables to watch");
  watch->add_option("--count", args.count, "stop after this many changes")
      ->check(CLI::PositiveNumber);
  add("save", "save the registry to the variable file now (var_save)", RunSave);
  add("lock", "lock a variable, NAME or ID, against writes by name or id", RunLock)
      ->add_option("VAR", args.target, "the variable's name or id")
      ->required();
  add("unlock", "unlock a variable, NAME or ID", RunUnlock)
      ->add_option("VAR", args.target, "the variable's name or id")
      ->required();
  add("stats",
      "the host's figures: calls, errors and latencies per procedure, and the feed's counters",
      RunStats);
  add("dump", "write every variable (name, desc, persist, type, value) as JSON to FILE or stdout",
      Dump)
      ->add_option("FILE", args.words, "where to write")
      ->expected(0, 1);
  add("load", "create the variables of a dump that the host lacks and set the others", Load)
      ->add_option("FILE", args.words, "a file written by dump")
      ->required();
  add("info", "describe a variable, NAME or ID: type, lock, persistence, current and initial value",
      RunInfo)
      ->add_option("VAR", args.target, "the variable's name or id")
      ->required();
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
        results_json.push_back(
            {{"name", chunk[i].name}, {"result", results[i]}, {"code_name", CodeName(results[i])}});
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
    PrintJson(printer.out, {{"ok", true},
                            {"id", d.id},
                            {"name", d.name},
                            {"desc", d.desc},
                            {"initval", d.initval},
                            {"persist", d.persist},
                            {"type", TypeName(d.type)},
                            {"locked", d.locked != 0},
                            {"value", d.value}});
    return outcome;
  }
  const std::vector<std::pair<const char *, std::string>> rows = {
      {"id", std::to_string(d.id)},          {"name", Printable(d.name)},
      {"desc", Printable(d.desc)},           {"initval", Printable(d.initval)},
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
  const auto deadline =
      timeout_ms ? Clock::now() + std::chrono::milliseconds(*timeout_ms) : Clock::time_point::max();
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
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
