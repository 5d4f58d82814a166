// feed_commands.cpp: see feed_commands.h. watch lives in watch.cpp, dump
// and load in dump_load.cpp.
#include "feed_commands.h"

#include <algorithm>
#include <iostream>
#include <string>

#include "feed_print.h"
#include "output.h"
#include "result_codes.h"
#include "var.h"

namespace varctl {
namespace {

using nlohmann::json;
using var_results::FirstOverLimit;
using var_results::kNameField;
using var_results::kValueField;

// How many procedures and counters a host reports at first ask.
constexpr int32_t kFirstStatsRoom = 64;

// A batch item naming a variable by name (see FillField).
var_batch_item ItemNamed(const std::string &name) {
  var_batch_item item = {};
  FillField(name, item.name, sizeof item.name);
  return item;
}

// Adds the JSON confirmation for commands that have no other output. In text mode a success prints
// nothing, and a failure passes through unchanged in both modes.
Outcome Done(Outcome outcome, FeedPrinter &printer) {
  if (outcome.ok() && printer.json) PrintJson(printer.out, {{"ok", true}});
  return outcome;
}

Outcome RunSave(Connection &remote, FeedArguments &, FeedPrinter &printer) {
  return Done(remote.Check(var_client_save(remote.client())), printer);
}

Outcome RunLock(Connection &remote, FeedArguments &args, FeedPrinter &printer) {
  const VarTarget target = TargetOf(args.target);
  // Check turns the answer into an outcome, Judged adds the limit when the name was refused for
  // its length, and Done prints only if the outcome is still ok.
  return Done(
      Judged(remote.Check(var_client_lock_var(remote.client(), target.id, target.name.c_str())),
             {{kNameField, target.name}}),
      printer);
}

Outcome RunUnlock(Connection &remote, FeedArguments &args, FeedPrinter &printer) {
  const VarTarget target = TargetOf(args.target);
  return Done(
      Judged(remote.Check(var_client_unlock_var(remote.client(), target.id, target.name.c_str())),
             {{kNameField, target.name}}),
      printer);
}

// What an item's refusal leaves unsaid: which of its texts is over which limit.
std::string ItemDetail(int32_t result, std::initializer_list<var_results::LimitedText> texts) {
  // An empty answer stands for nothing to add, and RefusedItem then leaves out its error key.
  return result == VAR_ERR_PARAM ? FirstOverLimit(texts) : "";
}

// An item's refusal in JSON, with the words of ItemDetail when it has any.
json RefusedItem(const std::string &name, int32_t result, const std::string &detail) {
  json entry = {{"name", name}, {"result", result}, {"code_name", CodeName(result)}};
  if (!detail.empty()) entry["error"] = detail;
  return entry;
}

Outcome RunInfo(Connection &remote, FeedArguments &args, FeedPrinter &printer) {
  return Describe(remote, args.target, printer);
}

// What ReadStats gathers: the host's procedures, and one list of counters in which the transport's
// follow the feed's.
struct ServerStats {
  std::vector<var_procedure_stats> procedures;
  std::vector<std::pair<std::string, uint64_t>> counters;
};

void AddCounters(const std::vector<var_counter> &counters, int32_t count, const char *prefix,
                 ServerStats *stats) {
  // count may be larger than the room that was offered, so the smaller of the two limits the copy.
  for (size_t i = 0; i < std::min(counters.size(), static_cast<size_t>(count)); ++i)
    stats->counters.emplace_back(prefix + std::string(counters[i].name), counters[i].value);
}

// The transport's own counters (refused handshakes and calls, unknown
// procedures), named "transport_..."; a server without them adds nothing.
Outcome AddTransportStats(Connection &remote, ServerStats *stats) {
  std::vector<var_counter> counters(kFirstStatsRoom);
  int32_t count = 0;
  // Asked once with a fixed room: counters beyond kFirstStatsRoom are dropped, unlike in
  // ReadStats, which asks again.
  const int32_t rc = var_client_transport_stats(remote.client(), counters.data(),
                                                static_cast<int32_t>(counters.size()), &count);
  int32_t status = 0, code = 0;
  // Tells a call that got a reply of status 0 from one that did not. Only a malformed reply to a
  // call that ran is an error; every other failure leaves the counters out and still counts as
  // success.
  const bool ran = var_client_last_reply(remote.client(), &status, &code) == 1 && status == 0;
  if (rc == QUILLO_ERR_BAD_REPLY && ran) return remote.Check(rc);
  if (rc != VAR_OK) return Outcome::Ok();
  AddCounters(counters, count, "transport_", stats);
  return Outcome::Ok();
}

Outcome ReadStats(Connection &remote, ServerStats *stats) {
  stats->procedures.assign(kFirstStatsRoom, var_procedure_stats{});
  std::vector<var_counter> counters(kFirstStatsRoom);
  // Asks again until everything fits. With room for 64 and an answer of 70 procedures, the vector
  // grows to 70 and the next call can fill it. The counts are compared before the vectors are
  // resized, because afterwards they would always match.
  for (;;) {
    int32_t procedure_count = 0, counter_count = 0;
    const int32_t rc = var_client_stats(
        remote.client(), stats->procedures.data(), static_cast<int32_t>(stats->procedures.size()),
        &procedure_count, counters.data(), static_cast<int32_t>(counters.size()), &counter_count);
    if (rc != VAR_OK) return remote.Check(rc);
    const bool fitted = static_cast<size_t>(procedure_count) <= stats->procedures.size() &&
                        static_cast<size_t>(counter_count) <= counters.size();
    // Resizing serves both cases: it cuts the unused entries when all fitted and makes room when
    // they did not.
    stats->procedures.resize(static_cast<size_t>(procedure_count));
    counters.resize(static_cast<size_t>(counter_count));
    if (fitted) {
      AddCounters(counters, counter_count, "", stats);
      return AddTransportStats(remote, stats);
    }
  }
}

Outcome RunStats(Connection &remote, FeedArguments &, FeedPrinter &printer) {
  ServerStats stats;
  Outcome outcome = ReadStats(remote, &stats);
  if (!outcome.ok()) return outcome;
  if (printer.json) {
    json procedures = json::array(), feed = json::object();
    for (const var_procedure_stats &p : stats.procedures)
      procedures.push_back({{"name", std::string(p.name)},
                            {"calls", p.calls},
                            {"errors", p.errors},
                            {"p50_us", p.p50_us},
                            {"p99_us", p.p99_us}});
    // The names become keys, so a repeated name would keep only its last value; the transport_
    // prefix helps to keep the two groups apart.
    for (const auto &[name, value] : stats.counters) feed[name] = value;
    PrintJson(printer.out, {{"ok", true}, {"procedures", procedures}, {"counters", feed}});
    return outcome;
  }
  char line[160];
  std::snprintf(line, sizeof line, "%-14s %10s %8s %8s %8s", "PROCEDURE", "CALLS", "ERRORS",
                "P50_US", "P99_US");
  printer.out << line << '\n';
  for (const var_procedure_stats &p : stats.procedures) {
    // The widths are minimums: a longer name or number pushes the columns after it to the right,
    // and snprintf cuts a line that would pass 159 characters. The casts match %llu whatever type
    // the 64-bit fields have on the platform.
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

// A '=' at any place makes a pair, the first or last character included, so "=5" counts as one
// with an empty name.
bool IsPair(const std::string &word) { return word.find('=') != std::string::npos; }

void AddFeedCommands(CLI::App &app, FeedArguments &args, FeedRun *run) {
  auto add = [&](const char *name, const char *about, FeedRun chosen) {
    CLI::App *command = app.add_subcommand(name, about);
    // The callback runs when the command line names the command, and only stores the function to
    // run. It captures run and chosen by value because it outlives this function; args and *run
    // must still exist when the app is parsed.
    command->callback([run, chosen] { *run = chosen; });
    return command;
  };
  CLI::App *watch =
      add("watch",
          "print one timestamped line per change of the named variables (all when none is "
          "named), following the host's change feed; resynchronisations are shown",
          Watch);
  watch->add_option("NAME", args.words, "variables to watch, by name or shell-style pattern");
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
  // With no FILE, words stays empty, which Dump takes as a request for stdout.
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

// Names go out in batches of at most kBatchGetMax and the answers come back in the same items. A
// refused item does not stop the rest; the first refusal becomes the outcome. A failed call ends
// the work at once, when text mode may have printed earlier batches but JSON mode has printed
// nothing.
Outcome GetMany(Connection &remote, const std::vector<std::string> &names, FeedPrinter &printer) {
  std::vector<var_batch_item> items;
  for (const std::string &name : names) items.push_back(ItemNamed(name));
  Outcome first_refusal = Outcome::Ok();
  json values = json::array();
  for (size_t start = 0; start < items.size(); start += kBatchGetMax) {
    // With a maximum of 31, for example, 70 names go out as 31, 31 and 8.
    const size_t count = std::min(items.size() - start, kBatchGetMax);
    const Outcome outcome = remote.Check(
        var_client_batch_get(remote.client(), &items[start], static_cast<int32_t>(count)));
    if (!outcome.ok()) return outcome;
    for (size_t i = start; i < start + count; ++i) {
      // Reports use the caller's full name, since the copy in the item may have been cut by
      // FillField.
      const std::string &name = names[i];
      const var_batch_item &item = items[i];
      if (item.result != VAR_OK && first_refusal.ok()) first_refusal = Outcome::Result(item.result);
      const std::string detail = ItemDetail(item.result, {{kNameField, name}});
      if (printer.json) {
        if (item.result == VAR_OK) {
          values.push_back({{"name", name},
                            {"result", item.result},
                            {"type", TypeName(item.type)},
                            {"value", std::string(item.value)}});
        } else {
          values.push_back(RefusedItem(name, item.result, detail));
        }
      } else if (item.result == VAR_OK) {
        printer.out << Printable(name) << '=' << Printable(item.value) << '\n';
      } else {
        printer.err << Refusal(name, item.result, detail) << '\n';
      }
    }
  }
  if (printer.json) PrintJson(printer.out, {{"ok", first_refusal.ok()}, {"values", values}});
  printer.reported = true;
  return first_refusal;
}

// Sends one batch of at most kBatchSetMax pairs, a bound that Load and SetMany keep. results gets
// one entry per pair, in order, even when the call fails, so it means something only after an ok
// outcome.
Outcome SetBatch(Connection &remote, const std::vector<std::pair<std::string, std::string>> &pairs,
                 std::vector<int32_t> *results) {
  std::vector<var_batch_item> items;
  for (const auto &[name, value] : pairs) {
    items.push_back(ItemNamed(name));
    FillField(value, items.back().value, sizeof items.back().value);
  }
  const Outcome outcome = remote.Check(
      var_client_batch_set(remote.client(), items.data(), static_cast<int32_t>(items.size())));
  results->clear();
  for (const var_batch_item &item : items) results->push_back(item.result);
  return outcome;
}

// A batch refused whole for a text its handler could not take names the
// first item over its limit.
Outcome JudgedBatch(Outcome outcome,
                    const std::vector<std::pair<std::string, std::string>> &pairs) {
  // Judged is expected to change the message only for a text over its limit, so a changed message
  // marks the item to name. Without one the outcome goes back as it came.
  for (const auto &[name, value] : pairs) {
    Outcome judged = Judged(outcome, {{kNameField, name}, {kValueField, value}});
    if (judged.message != outcome.message) {
      judged.message = name + ": " + judged.message;
      return judged;
    }
  }
  return outcome;
}

Outcome SetMany(Connection &remote, const std::vector<std::string> &pairs, FeedPrinter &printer) {
  std::vector<std::pair<std::string, std::string>> all;
  for (const std::string &pair : pairs) {
    // The first '=' splits the pair, so "a=b=c" sets a to "b=c" and "a=" sets it to an empty text.
    // Each word must hold one, as IsPair tests: without it, name and value would both be the whole
    // word.
    const size_t equals = pair.find('=');
    all.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  Outcome first_refusal = Outcome::Ok();
  json results_json = json::array();
  for (size_t start = 0; start < all.size(); start += kBatchSetMax) {
    const size_t end = std::min(all.size(), start + kBatchSetMax);
    const std::vector<std::pair<std::string, std::string>> chunk(all.begin() + start,
                                                                 all.begin() + end);
    std::vector<int32_t> results;
    Outcome outcome = SetBatch(remote, chunk, &results);
    // A failure here concerns the whole chunk; nothing undoes the chunks sent before it, and the
    // results gathered for JSON are not printed.
    if (!outcome.ok()) return JudgedBatch(std::move(outcome), chunk);
    for (size_t i = 0; i < results.size(); ++i) {
      const auto &[name, value] = chunk[i];
      if (results[i] != VAR_OK && first_refusal.ok()) first_refusal = Outcome::Result(results[i]);
      const std::string detail = ItemDetail(results[i], {{kNameField, name}, {kValueField, value}});
      // JSON lists accepted items too, through the same RefusedItem: their result is VAR_OK and
      // detail is empty. Text mode prints only refusals.
      if (printer.json)
        results_json.push_back(RefusedItem(name, results[i], detail));
      else if (results[i] != VAR_OK)
        printer.err << Refusal(name, results[i], detail) << '\n';
    }
  }
  if (printer.json) PrintJson(printer.out, {{"ok", first_refusal.ok()}, {"results", results_json}});
  printer.reported = true;
  return first_refusal;
}

Outcome Describe(Connection &remote, const std::string &name_or_id, FeedPrinter &printer) {
  const VarTarget target = TargetOf(name_or_id);
  var_description d = {};
  Outcome outcome = Judged(
      remote.Check(var_client_describe_var(remote.client(), target.id, target.name.c_str(), &d)),
      {{kNameField, target.name}});
  if (!outcome.ok()) return outcome;
  if (printer.json) {
    PrintJson(printer.out, {{"ok", true},
                            {"id", d.id},
                            {"name", std::string(d.name)},
                            {"desc", std::string(d.desc)},
                            {"initval", std::string(d.initval)},
                            {"persist", d.persist},
                            {"type", TypeName(d.type)},
                            {"locked", d.locked != 0},
                            {"value", std::string(d.value)}});
    return outcome;
  }
  const std::vector<std::pair<const char *, std::string>> rows = {
      {"id", std::to_string(d.id)},          {"name", Printable(d.name)},
      {"desc", Printable(d.desc)},           {"initval", Printable(d.initval)},
      {"persist", d.persist ? "yes" : "no"}, {"type", TypeName(d.type)},
      {"locked", d.locked ? "yes" : "no"},   {"value", Printable(d.value)}};
  for (const auto &[key, value] : rows) {
    // Values start in column 10: id gets 7 spaces and initval 2. A key longer than 9 characters
    // would make the unsigned subtraction wrap, so a new row needs a short key or a wider column.
    std::string line = std::string(key) + std::string(9 - std::string(key).size(), ' ') + value;
    // An empty value leaves just the key. The key is never blank, so the search finds a character
    // to stop at.
    line.erase(line.find_last_not_of(' ') + 1);
    printer.out << line << '\n';
  }
  return outcome;
}

// The follower of the C client library takes the flag: it stands at the
// host's present before each attempt, and tries again when the flag changes.
Outcome BlockingWait(Connection &remote, const std::string &name, int32_t expected,
                     std::optional<int> timeout_ms, FeedPrinter &printer) {
  Outcome outcome;
  char block[VAR_TEXT_SIZE];
  // The block only tests the length: a name that does not fit with its terminator is refused
  // before a watch is opened, and the name itself is what goes to the follower.
  if (!FillBlock(name, block, sizeof block, "name", &outcome)) return outcome;
  WatchHandle watch;
  outcome = remote.OpenWatch(&watch);
  if (!outcome.ok()) return outcome;
  var_watch_skip_states(watch.get());
  // Without a timeout -1 is passed, which is distinct from a given 0.
  const int32_t rc =
      var_watch_take_int_var(watch.get(), name.c_str(), expected, timeout_ms ? *timeout_ms : -1);
  outcome = remote.CheckWatch(rc);
  if (outcome.ok() && printer.json) PrintJson(printer.out, {{"ok", true}});
  return outcome;
}

}  // namespace varctl
