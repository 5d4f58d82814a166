// main.cpp: varctl, the command-line peer of a host that serves libvar.
//
// Every remote procedure is a subcommand; the options common to all of them
// (--endpoint, --timeout, --json, --key, --server-key) may stand before or
// after it. "keygen" makes a key pair and calls nothing. The exit statuses
// are those of outcome.h.
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "key_file.h"
#include "output.h"
#include "quillo_client.h"
#include "remote_vars.h"

namespace varctl {
namespace {

constexpr int kDefaultTimeoutMs = 5000;
constexpr const char *kKeyVariable = "QUILLO_CLIENT_KEY_FILE";
constexpr const char *kServerKeyVariable = "QUILLO_SERVER_KEY_FILE";

struct Options {
  std::string endpoint = quillo_default_endpoint();
  int timeout_ms = kDefaultTimeoutMs;
  bool json = false;
  std::string key_file;
  std::string server_key_file;
};

// What the subcommands' arguments were parsed into.
struct Arguments {
  std::string name;
  std::optional<int32_t> id;
  std::vector<std::string> words;  // the positionals of "get", "set" and "wait"
  std::string key_base;             // the positional of "keygen"
  VarRecord record;
  bool persist = false;
};

using Run = Outcome (*)(RemoteVars &, Arguments &, Output &);

bool ParseInt32(const std::string &text, int32_t *value) {
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end;
}

Outcome RunList(RemoteVars &remote, Arguments &, Output &output) {
  std::vector<VarRecord> records;
  Outcome outcome = remote.GetVarList(&records);
  if (outcome.ok()) output.List(records);
  return outcome;
}

Outcome RunInfo(RemoteVars &remote, Arguments &args, Output &output) {
  VarRecord record;
  record.id = *args.id;
  Outcome outcome = remote.GetVarInfo(record.id, &record);
  if (outcome.ok()) output.Info(record);
  return outcome;
}

Outcome RunId(RemoteVars &remote, Arguments &args, Output &output) {
  int32_t id = 0;
  Outcome outcome = remote.GetVarId(args.name, &id);
  if (outcome.ok()) output.Id(args.name, id);
  return outcome;
}

// "get NAME" or "get --id ID".
Outcome RunGet(RemoteVars &remote, Arguments &args, Output &output) {
  const size_t wanted = args.id ? 0 : 1;
  if (args.words.size() != wanted) return Outcome::Usage("get takes NAME, or --id ID and nothing else");
  std::string value;
  Outcome outcome = args.id ? remote.GetdVar(*args.id, &value) : remote.GetVar(args.words[0], &value);
  if (outcome.ok()) output.Value(value);
  return outcome;
}

// "set NAME TEXT" or "set --id ID TEXT".
Outcome RunSet(RemoteVars &remote, Arguments &args, Output &output) {
  const size_t wanted = args.id ? 1 : 2;
  if (args.words.size() != wanted) return Outcome::Usage("set takes NAME TEXT, or --id ID TEXT");
  Outcome outcome = args.id ? remote.SetdVar(*args.id, args.words[0]) : remote.SetVar(args.words[0], args.words[1]);
  if (outcome.ok()) output.Done();
  return outcome;
}

// "wait NAME EXPECTED" or "wait --id ID EXPECTED".
Outcome RunWait(RemoteVars &remote, Arguments &args, Output &output) {
  const size_t wanted = args.id ? 1 : 2;
  if (args.words.size() != wanted) return Outcome::Usage("wait takes NAME EXPECTED, or --id ID EXPECTED");
  int32_t expected = 0;
  if (!ParseInt32(args.words.back(), &expected)) {
    return Outcome::Usage("EXPECTED must be a 32-bit integer, not \"" + args.words.back() + "\"");
  }
  Outcome outcome = args.id ? remote.WaitdIntVar(*args.id, expected) : remote.WaitIntVar(args.words[0], expected);
  if (outcome.ok()) output.Done();
  return outcome;
}

Outcome RunCreate(RemoteVars &remote, Arguments &args, Output &output) {
  args.record.persist = args.persist ? 1 : 0;
  int32_t id = 0;
  Outcome outcome = remote.CreateVar(args.record, &id);
  if (outcome.ok()) output.Created(id);
  return outcome;
}

Outcome RunUpdate(RemoteVars &remote, Arguments &args, Output &output) {
  args.record.persist = args.persist ? 1 : 0;
  Outcome outcome = remote.UpdateVar(args.record);
  if (outcome.ok()) output.Done();
  return outcome;
}

Outcome RunPing(RemoteVars &remote, Arguments &, Output &output) {
  int pid = 0;
  Outcome outcome = remote.Ping(&pid);
  if (outcome.ok()) output.Pong(pid);
  return outcome;
}

// Needs no server; Main runs it before it opens a client.
Outcome RunKeygen(RemoteVars &, Arguments &args, Output &output) {
  std::string error;
  if (!quillo::WriteKeyPair(args.key_base, &error)) return Outcome::Usage(error);
  output.KeyPair(args.key_base + quillo::kSecretKeySuffix, args.key_base + quillo::kPublicKeySuffix);
  return Outcome::Ok();
}

void AddRecordOptions(CLI::App *command, Arguments &args) {
  command->add_option("NAME", args.record.name, "the variable's name")->required();
  command->add_option("--desc", args.record.desc, "its description (default: empty)");
  command->add_option("--init", args.record.initval, "its initial-value text (default: empty)");
  command->add_flag("--persist", args.persist, "keep its current value across restarts");
}

// Wires the subcommands; *run is set to the one chosen.
void AddCommands(CLI::App &app, Arguments &args, Run *run) {
  auto add = [&](const char *name, const char *about, Run chosen) {
    CLI::App *command = app.add_subcommand(name, about);
    command->callback([run, chosen] { *run = chosen; });
    return command;
  };
  add("list", "list every variable (get_var_list)", RunList);

  add("info", "describe the variable with an id (get_var_info)", RunInfo)
      ->add_option("ID", args.id, "the variable's id")->required();

  add("id", "look up the id of a name (get_var_id)", RunId)->add_option("NAME", args.name, "the name")->required();

  CLI::App *get = add("get", "read a value as text: NAME (get_var) or --id ID (getd_var)", RunGet);
  get->add_option("--id", args.id, "read by id instead of by name");
  get->add_option("NAME", args.words, "the variable's name");

  CLI::App *set = add("set", "write a value as text: NAME TEXT (set_var) or --id ID TEXT (setd_var)", RunSet);
  set->add_option("--id", args.id, "write by id instead of by name");
  set->add_option("ARGS", args.words, "NAME TEXT, or TEXT with --id; put \"--\" before a TEXT starting with '-'");

  CLI::App *wait = add("wait",
                       "take a handshake flag: succeeds when the variable holds EXPECTED, and flips it "
                       "(wait_int_var, or waitd_int_var with --id)",
                       RunWait);
  wait->add_option("--id", args.id, "wait by id instead of by name");
  wait->add_option("ARGS", args.words, "NAME EXPECTED, or EXPECTED with --id");
  wait->footer("A negative EXPECTED may need \"--\" before it.");

  AddRecordOptions(add("create", "create a variable; prints its new id (create_var)", RunCreate), args);

  CLI::App *update = add("update",
                         "replace the name, description, initial value and persistence of the variable with "
                         "an id; options left out become empty or off (update_var)",
                         RunUpdate);
  update->add_option("ID", args.record.id, "the variable's id")->required();
  AddRecordOptions(update, args);

  add("ping", "ask whether a server answers, and its process id", RunPing);

  add("keygen",
      "make a CURVE key pair: BASE.key (the secret key, owner-only) and BASE.pub (the public key); "
      "an existing pair is never overwritten",
      RunKeygen)
      ->add_option("BASE", args.key_base, "the files' path without suffix, e.g. /etc/var/panel")
      ->required();
}

// CLI11 honours "--" only before the subcommand, so the words behind it are
// split off here and handed to the subcommand's positionals afterwards.
// That is how a TEXT or EXPECTED starting with '-' gets through.
std::vector<std::string> SplitAtDoubleDash(int argc, char **argv, std::vector<const char *> *before) {
  std::vector<std::string> after;
  bool split = false;
  for (int i = 0; i < argc; ++i) {
    if (split) {
      after.emplace_back(argv[i]);
    } else if (i > 0 && std::string_view(argv[i]) == "--") {
      split = true;
    } else {
      before->push_back(argv[i]);
    }
  }
  return after;
}

bool TakesWords(Run run) { return run == RunGet || run == RunSet || run == RunWait; }

int Main(int argc, char **argv) {
  CLI::App app("varctl: call the remote procedures of a host that serves libvar");
  Options options;
  app.add_option("--endpoint", options.endpoint, "the server's tcp:// or ipc:// endpoint")
      ->capture_default_str();
  app.add_option("--timeout", options.timeout_ms, "milliseconds to wait for each reply")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--json", options.json, "print one JSON object for scripts");
  app.add_option("--key", options.key_file,
                 "authenticate with the secret key of this file (made by keygen); with --server-key")
      ->envname(kKeyVariable)
      ->type_name("FILE");
  app.add_option("--server-key", options.server_key_file, "the server's public-key file; with --key")
      ->envname(kServerKeyVariable)
      ->type_name("FILE");
  app.require_subcommand(1);
  app.fallthrough();
  Arguments args;
  Run run = nullptr;
  AddCommands(app, args, &run);
  std::vector<const char *> before;
  const std::vector<std::string> after = SplitAtDoubleDash(argc, argv, &before);
  try {
    app.parse(static_cast<int>(before.size()), before.data());
  } catch (const CLI::ParseError &error) {
    const int status = app.exit(error);
    return status == 0 ? kExitOk : kExitUsage;
  }
  if (!after.empty() && !TakesWords(run)) {
    std::cerr << "varctl: only get, set and wait take words after \"--\"" << std::endl;
    return kExitUsage;
  }
  args.words.insert(args.words.end(), after.begin(), after.end());

  Output output(options.json, std::cout, std::cerr);
  const CallPlace place{options.endpoint, options.timeout_ms};
  RemoteVars remote;
  Outcome outcome;
  if (run != RunKeygen) outcome = remote.Open(options.endpoint, options.timeout_ms, options.key_file,
                                              options.server_key_file);
  if (outcome.ok()) outcome = run(remote, args, output);
  if (!outcome.ok()) output.Failure(outcome, place);
  return ExitStatusOf(outcome);
}

}  // namespace
}  // namespace varctl

int main(int argc, char **argv) { return varctl::Main(argc, argv); }
