// dump_load.cpp: varctl dump and load.
//
// A dump lists every variable in ascending id order with its name,
// description, persistence, type and value, and nothing of this host's own
// (no ids, no positions), so that a dump of a registry made by loading a
// dump is the same. A load creates what the host lacks and sets the rest.
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "feed_commands.h"
#include "feed_print.h"
#include "result_codes.h"
#include "var.h"

namespace varctl {
namespace {

using nlohmann::json;

// The follower's first states: every variable's type and value, by id.
using States = std::map<int32_t, std::pair<int32_t, std::string>>;

// Collects states by id until the watch reports VAR_WATCH_READY; a later state for the same id
// replaces the earlier one. Other events, and an answer of 0, just lead to the next wait, so
// kWaitMs limits one wait and not the whole read.
Outcome ReadStates(const Connection &remote, States *states) {
  WatchHandle watch;
  Outcome outcome = remote.OpenWatch(&watch);
  if (!outcome.ok()) return outcome;
  constexpr int32_t kWaitMs = 1000;
  for (;;) {
    var_watch_event event;
    const int32_t got = var_watch_next(watch.get(), &event, kWaitMs);
    if (got < 0) return remote.CheckWatch(got);
    if (got == 1 && event.what == VAR_WATCH_READY) return Outcome::Ok();
    if (got == 1 && event.what == VAR_WATCH_STATE)
      (*states)[event.event.id] = {event.event.type, event.event.value};
  }
}

// Joins two reads by id: List gives names, descriptions and persistence, ReadStates gives types
// and values. The loop walks the list, so its order becomes the dump's, and a state without a
// listed record is left out.
Outcome DumpJson(Connection &remote, json *dump) {
  std::vector<var_info> records;
  Outcome outcome = remote.List(&records);
  if (!outcome.ok()) return outcome;
  States states;
  outcome = ReadStates(remote, &states);
  if (!outcome.ok()) return outcome;
  json variables = json::array();
  for (const var_info &record : records) {
    const auto state = states.find(record.id);
    if (state == states.end()) continue;  // created between the two reads
    variables.push_back({{"name", std::string(record.name)},
                         {"desc", std::string(record.desc)},
                         {"persist", record.persist != 0},
                         {"type", TypeName(state->second.first)},
                         {"value", state->second.second}});
  }
  *dump = {{"variables", variables}};
  return Outcome::Ok();
}

}  // namespace

Outcome Dump(Connection &remote, FeedArguments &args, FeedPrinter &printer) {
  json dump;
  // The whole dump is built before the file is opened for truncation, so a failed read of the host
  // leaves an existing file as it was.
  Outcome outcome = DumpJson(remote, &dump);
  if (!outcome.ok()) return outcome;
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
  // handler would throw on them.
  const std::string text = dump.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  if (args.words.empty()) {
    printer.out << text << std::flush;
    return outcome;
  }
  std::ofstream file(args.words[0], std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes the buffer, so the one test below covers a failed open, write or flush alike.
  file.close();
  if (!file) return Outcome::Usage("cannot write " + args.words[0]);
  if (printer.json) PrintJson(printer.out, {{"ok", true}, {"count", dump["variables"].size()}});
  return outcome;
}

struct Loaded {
  std::string name, desc, value;
  bool persist = false;
};

// Load calls this before it asks the host anything, so one malformed entry refuses the whole file
// and changes nothing there. After a failure loaded may still hold the entries that came before
// the bad one.
Outcome ReadDump(const std::string &path, std::vector<Loaded> *loaded) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return Outcome::Usage("cannot read " + path);
  // With exceptions off, a syntax error gives a discarded value, which is no object and so fails
  // the next test.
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
    // Without the key, persist stays false. A boolean is taken as it is, and a number counts as
    // true unless it is 0.
    if (entry.contains("persist"))
      item.persist =
          entry["persist"].is_boolean() ? entry["persist"].get<bool>() : entry["persist"] != 0;
    loaded->push_back(std::move(item));
  }
  return Outcome::Ok();
}

// Creates the variables the host lacks and sets the others; every refusal
// is reported with its code, and the first one decides the exit status.
Outcome Load(Connection &remote, FeedArguments &args, FeedPrinter &printer) {
  if (args.words.size() != 1) return Outcome::Usage("load takes one FILE");
  std::vector<Loaded> loaded;
  Outcome outcome = ReadDump(args.words[0], &loaded);
  if (!outcome.ok()) return outcome;
  std::vector<var_info> existing;
  outcome = remote.List(&existing);
  if (!outcome.ok()) return outcome;
  std::set<std::string> present;
  for (const var_info &record : existing) present.insert(record.name);

  Outcome first_refusal = Outcome::Ok();
  json refused = json::array();
  int created = 0, set = 0;
  auto refuse = [&](const std::string &name, int32_t code) {
    if (first_refusal.ok()) first_refusal = Outcome::Result(code);
    refused.push_back({{"name", name}, {"code", code}, {"code_name", CodeName(code)}});
    if (!printer.json) printer.err << Refusal(name, code) << '\n';
  };
  std::vector<std::pair<std::string, std::string>> batch;
  // Sends the pending sets and empties the batch. Single items that the host turns down go to
  // refuse and the load goes on; only a failure of the call as a whole comes back as an outcome.
  auto flush = [&]() -> Outcome {
    if (batch.empty()) return Outcome::Ok();
    std::vector<int32_t> results;
    Outcome sent = SetBatch(remote, batch, &results);
    if (!sent.ok()) return sent;
    for (size_t i = 0; i < results.size(); ++i)
      results[i] == VAR_OK ? void(++set) : refuse(batch[i].first, results[i]);
    batch.clear();
    return Outcome::Ok();
  };
  for (const Loaded &item : loaded) {
    // A name joins present once it is created, so a second entry with that name in the same file
    // is set instead of created again.
    if (present.count(item.name) == 0) {
      var_info record =
          Connection::MakeRecord(0, item.name, item.desc, item.value, item.persist ? 1 : 0);
      const Outcome made = remote.Check(var_client_create_var(remote.client(), &record));
      // kResult means the host answered and turned this variable down, so the load goes on. Any
      // other failure ends it, and nothing here undoes what was created or set before.
      if (made.kind == Outcome::Kind::kResult)
        refuse(item.name, made.code);
      else if (!made.ok())
        return made;
      else
        ++created, present.insert(item.name);
      continue;
    }
    // Only the value goes to a variable that exists; the desc and persist of the file are not
    // applied to it.
    batch.emplace_back(item.name, item.value);
    if (batch.size() == kBatchSetMax) {
      outcome = flush();
      if (!outcome.ok()) return outcome;
    }
  }
  outcome = flush();
  if (!outcome.ok()) return outcome;
  if (printer.json)
    PrintJson(
        printer.out,
        {{"ok", first_refusal.ok()}, {"created", created}, {"set", set}, {"refused", refused}});
  printer.reported = true;
  return first_refusal;
}

}  // namespace varctl
