// dump_load.cpp: varctl dump and load.
//
// A dump lists every variable in ascending id order with its name,
// description, persistence, type and value, and nothing of this host's own
// (no ids, no positions), so that a dump of a registry made by loading a
// dump is the same. A load creates what the host lacks and sets the rest.
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "feed_client.h"
#include "feed_commands.h"
#include "feed_print.h"
#include "registry_view.h"
#include "result_codes.h"
#include "var.h"

namespace varctl {
namespace {

using nlohmann::json;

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
    variables.push_back({{"name", record.name},
                         {"desc", record.desc},
                         {"persist", record.persist != 0},
                         {"type", TypeName(state->second.type)},
                         {"value", state->second.value}});
  }
  *dump = {{"variables", variables}};
  return Outcome::Ok();
}

}  // namespace

Outcome Dump(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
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
    if (entry.contains("persist"))
      item.persist =
          entry["persist"].is_boolean() ? entry["persist"].get<bool>() : entry["persist"] != 0;
    loaded->push_back(std::move(item));
  }
  return Outcome::Ok();
}

// Creates the variables the host lacks and sets the others; every refusal
// is reported with its code, and the first one decides the exit status.
Outcome Load(RemoteVars &remote, FeedArguments &args, FeedPrinter &printer) {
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
    PrintJson(
        printer.out,
        {{"ok", first_refusal.ok()}, {"created", created}, {"set", set}, {"refused", refused}});
  printer.reported = true;
  return first_refusal;
}

}  // namespace varctl
