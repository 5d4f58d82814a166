// main.cpp: varctl, the command-line peer of a host that serves libvar.
//
// Every remote procedure is a subcommand; the options common to all of them
// (--endpoint, --timeout, --json, --key, --server-key) may stand before or
// after it. "keygen" makes a key pair and calls nothing. The exit statuses
// are those of outcome.h.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "connection.h"
#include "feed_commands.h"
#include "key_file.h"
#include "name_patterns.h"
#include "output.h"
#include "quillo_client.h"

namespace varctl {
namespace {

// Turns one command line into one chosen handler call and an exit status. Parsing sends nothing:
// each subcommand's callback only stores a function pointer, in run for the handlers here or in
// feed_run for those of AddFeedCommands. Main then appends the words behind "--", has WrongWords
// check them, opens the connection and calls the handler. The handlers rely on that check when
// they index args.words. They print their own success and return an Outcome, from which Main
// prints the failure and derives the status.
constexpr int kDefaultTimeoutMs = 5000;
constexpr const char *kKeyVariable = "QUILLO_CLIENT_KEY_FILE";
constexpr const char *kServerKeyVariable = "QUILLO_SERVER_KEY_FILE";

struct Options {
  // Read when Options is constructed, before parsing, so the help text can show it as the default
  // and --endpoint can still replace it.
  std::string endpoint = quillo_default_endpoint();
  int timeout_ms = kDefaultTimeoutMs;
  bool json = false;
  std::string key_file;
  std::string server_key_file;
};

// What the subcommands' arguments were parsed into.
struct Arguments {
  // One instance serves all the handlers here; since exactly one subcommand is accepted per run,
  // id and words can be shared between subcommands without mixing.
  std::string name;
  std::optional<int32_t> id;
  std::vector<std::string> words;  // the positionals of "get", "set", "wait" and "list"
  std::string key_base;            // the positional of "keygen"
  int32_t record_id = 0;           // update: the variable's id
  std::string record_name, record_desc, record_initval;
  bool persist = false;
  bool block = false;                  // wait: follow the feed until the flag is taken
  // Kept apart from Options::timeout_ms because its meaning depends on --block: with it, the limit
  // of the whole wait; without it, the limit of one reply, which Main copies into the options.
  std::optional<int> wait_timeout_ms;  // wait: --timeout given after the subcommand
  // Null until Main sets it after parsing; it points to a local of Main that outlives the
  // handler's call. Only the batch and blocking paths use it, the others print through Output.
  FeedPrinter *printer = nullptr;
};

using Run = Outcome (*)(Connection &, Arguments &, Output &);

// The whole text must be one number: "12x" fails because parsing stops before the end, "" and "+5"
// because no number starts there, and "2147483648" because it is out of range. *value may be
// written even when the result is false, as with "12x", so look at the result first.
bool ParseInt32(const std::string &text, int32_t *value) {
  const char *end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, *value);
  return error == std::errc() && stop == end;
}

// The fixed 256-byte blocks of "wait_int_var" and "setd_var".
bool FitsBlock(const std::string &text, const char *what, Outcome *outcome) {
  // The filled block is thrown away; only the verdict matters here, and the callers hand the
  // original text to the client.
  char block[VAR_TEXT_SIZE];
  return FillBlock(text, block, sizeof block, what, outcome);
}

// Each word's names in ascending id: a pattern's matches, a plain name
// itself. A pattern that matches nothing is a missing variable.
Outcome NamesMatching(Connection &remote, const std::vector<std::string> &words,
                      std::vector<std::string> *names) {
  // One listing serves all the words, so every pattern is matched against the same set of
  // variables. Plain names are passed on without being looked up in it.
  std::vector<var_info> records;
  const Outcome outcome = remote.List(&records);
  if (!outcome.ok()) return outcome;
  for (const std::string &word : words) {
    if (!IsPattern(word)) {
      names->push_back(word);
      continue;
    }
    // The size before this word tells whether this very pattern added anything; matches of earlier
    // words do not count for it. Names are not made unique, so "ab a*" yields ab twice when ab
    // exists.
    const size_t before = names->size();
    for (const var_info &record : records)
      if (NameMatches(word, record.name)) names->push_back(record.name);
    if (names->size() == before) return Outcome::Result(VAR_ERR_NOT_FOUND);
  }
  return Outcome::Ok();
}

// "list [PATTERN...]".
Outcome RunList(Connection &remote, Arguments &args, Output &output) {
  std::vector<var_info> records;
  std::map<int32_t, var_state> states;
  Outcome outcome = remote.List(&records);
  if (!outcome.ok()) return outcome;
  // Filtering comes before the states are fetched, and the states stay unfiltered: the map may
  // hold ids that no remaining record has.
  std::erase_if(records, [&](const var_info &r) { return !MatchesAny(args.words, r.name); });
  outcome = remote.States(&states);
  // A host without the feed's procedures has no states to give: its
  // records are listed alone.
  const bool no_states =
      outcome.kind == Outcome::Kind::kServer && outcome.code == QUILLO_ERR_UNKNOWN;
  // Any other failure ends the command before a record is printed, even though the listing itself
  // succeeded.
  if (!outcome.ok() && !no_states) return outcome;
  output.List(records, states);
  return Outcome::Ok();
}

using var_results::kNameField;
using var_results::kValueField;

Outcome RunId(Connection &remote, Arguments &args, Output &output) {
  int32_t id = 0;
  Outcome outcome =
      Judged(remote.Check(var_client_get_var_id(remote.client(), args.name.c_str(), &id)),
             {{kNameField, args.name}});
  if (outcome.ok()) output.Id(args.name, id);
  return outcome;
}

// "get NAME", "get --id ID", or "get NAME NAME..." in batches.
Outcome RunGet(Connection &remote, Arguments &args, Output &output) {
  // One pattern among the words sends them all through NamesMatching, plain names included. The
  // result goes to GetMany even when it is a single name, so the form of the output does not
  // depend on how many variables happened to match.
  if (!args.id && std::any_of(args.words.begin(), args.words.end(), IsPattern)) {
    std::vector<std::string> names;
    const Outcome outcome = NamesMatching(remote, args.words, &names);
    return outcome.ok() ? GetMany(remote, names, *args.printer) : outcome;
  }
  if (!args.id && args.words.size() > 1) return GetMany(remote, args.words, *args.printer);
  // What is left is --id or exactly one plain name; WrongWords has refused an empty list without
  // --id, so words[0] exists where it is read.
  char value[VAR_TEXT_SIZE] = "";
  Outcome outcome =
      args.id
          ? remote.Check(var_client_getd_var(remote.client(), *args.id, value))
          : Judged(remote.Check(var_client_get_var(remote.client(), args.words[0].c_str(), value)),
                   {{kNameField, args.words[0]}});
  if (outcome.ok()) output.Value(value);
  return outcome;
}

// "set NAME TEXT", "set --id ID TEXT", or "set NAME=VALUE..." in batches.
Outcome RunSet(Connection &remote, Arguments &args, Output &output) {
  // Looking at the first word is enough, since WrongWords has already required the rest to be
  // pairs too. "set A=1" goes out as a batch of one, while "set A x=1" is a plain NAME TEXT
  // because A holds no '='.
  if (!args.id && !args.words.empty() && IsPair(args.words[0]))
    return SetMany(remote, args.words, *args.printer);
  Outcome outcome;
  // The text is measured before the call only for --id, where it travels in a fixed block; a text
  // that does not fit ends the command with nothing sent.
  if (args.id && !FitsBlock(args.words[0], "text", &outcome)) return outcome;
  // The meaning of words[0] changes with --id: it is the TEXT there, and the NAME otherwise, with
  // the TEXT in words[1].
  outcome = args.id ? Judged(remote.Check(var_client_setd_var(remote.client(), *args.id,
                                                              args.words[0].c_str())),
                             {{kValueField, args.words[0]}})
                    : Judged(remote.Check(var_client_set_var(remote.client(), args.words[0].c_str(),
                                                             args.words[1].c_str())),
                             {{kNameField, args.words[0]}, {kValueField, args.words[1]}});
  if (outcome.ok()) output.Done();
  return outcome;
}

// "wait NAME EXPECTED" or "wait --id ID EXPECTED".
Outcome RunWait(Connection &remote, Arguments &args, Output &output) {
  // EXPECTED is the last word in both forms, which is why back() serves with and without --id.
  int32_t expected = 0;
  ParseInt32(args.words.back(), &expected);  // checked by WrongWords
  // WrongWords refuses --block together with --id, so words[0] is a name here. An absent
  // wait_timeout_ms is passed on as it is and means no limit.
  if (args.block) {
    return BlockingWait(remote, args.words[0], expected, args.wait_timeout_ms, *args.printer);
  }
  Outcome outcome;
  if (!args.id && !FitsBlock(args.words[0], "name", &outcome)) return outcome;
  outcome = args.id ? remote.Check(var_client_waitd_int_var(remote.client(), *args.id, expected))
                    : Judged(remote.Check(var_client_wait_int_var(remote.client(),
                                                                  args.words[0].c_str(), expected)),
                             {{kNameField, args.words[0]}});
  if (outcome.ok()) output.Done();
  return outcome;
}

// The record of create and update, as the command line gave it.
var_info MakeRecord(const Arguments &args) {
  // For create the id stays at its initial 0, since only update has an ID argument.
  return Connection::MakeRecord(args.record_id, args.record_name, args.record_desc,
                                args.record_initval, args.persist ? 1 : 0);
}

// The outcome of a call that sent the record: a refused text is named.
Outcome JudgedRecord(Outcome outcome, const Arguments &args) {
  return Judged(std::move(outcome), {{kNameField, args.record_name},
                                     {var_results::kDescField, args.record_desc},
                                     {var_results::kInitvalField, args.record_initval}});
}

Outcome RunCreate(Connection &remote, Arguments &args, Output &output) {
  // Not const, unlike the record of RunUpdate: the call writes the new variable's id into it, and
  // that id is what gets printed.
  var_info record = MakeRecord(args);
  Outcome outcome =
      JudgedRecord(remote.Check(var_client_create_var(remote.client(), &record)), args);
  if (outcome.ok()) output.Created(record.id);
  return outcome;
}

Outcome RunUpdate(Connection &remote, Arguments &args, Output &output) {
  // The record is sent whole and not merged with the stored one: "update 7 speed --desc x" also
  // sends an empty initial value and persistence 0.
  const var_info record = MakeRecord(args);
  Outcome outcome =
      JudgedRecord(remote.Check(var_client_update_var(remote.client(), &record)), args);
  if (outcome.ok()) output.Done();
  return outcome;
}

Outcome RunPing(Connection &remote, Arguments &, Output &output) {
  int pid = 0;
  Outcome outcome = remote.Ping(&pid);
  if (outcome.ok()) output.Pong(pid);
  return outcome;
}

// Needs no server; Main runs it before it opens a client.
Outcome RunKeygen(Connection &, Arguments &args, Output &output) {
  // The connection passed in was never opened, so nothing here may use it. A failed write becomes
  // a usage outcome that carries the writer's own message.
  std::string error;
  if (!quillo::WriteKeyPair(args.key_base, &error)) return Outcome::Usage(error);
  output.KeyPair(args.key_base + quillo::kSecretKeySuffix,
                 args.key_base + quillo::kPublicKeySuffix);
  return Outcome::Ok();
}

void AddRecordOptions(CLI::App *command, Arguments &args) {
  command->add_option("NAME", args.record_name, "the variable's name")->required();
  command->add_option("--desc", args.record_desc, "its description (default: empty)");
  command->add_option("--init", args.record_initval, "its initial-value text (default: empty)");
  command->add_flag("--persist", args.persist, "keep its current value across restarts");
}

// Wires the subcommands; *run is set to the one chosen.
void AddCommands(CLI::App &app, Arguments &args, Run *run) {
  // The callback runs later, inside app.parse, so it captures run and chosen by value; the
  // references of the outer lambda serve only while AddCommands runs. Returning the command lets
  // the caller chain its options.
  auto add = [&](const char *name, const char *about, Run chosen) {
    CLI::App *command = app.add_subcommand(name, about);
    command->callback([run, chosen] { *run = chosen; });
    return command;
  };
  add("list", "list every variable, or those whose names match the patterns (get_var_list)",
      RunList)
      ->add_option("PATTERN", args.words, "shell-style patterns of names, quoted: 'axis*'");

  add("id", "look up the id of a name (get_var_id)", RunId)
      ->add_option("NAME", args.name, "the name")
      ->required();

  CLI::App *get = add(
      "get", "read values as text: NAME (get_var), NAME NAME... (batch_get) or --id ID (getd_var)",
      RunGet);
  get->add_option("--id", args.id, "read by id instead of by name");
  get->add_option("NAME", args.words, "the variables' names, or shell-style patterns, quoted");

  CLI::App *set = add("set",
                      "write values as text: NAME TEXT (set_var), NAME=VALUE... (batch_set) or "
                      "--id ID TEXT (setd_var)",
                      RunSet);
  set->add_option("--id", args.id, "write by id instead of by name");
  set->add_option(
      "ARGS", args.words,
      "NAME TEXT, NAME=VALUE..., or TEXT with --id; put \"--\" before a TEXT starting with '-'");

  CLI::App *wait =
      add("wait",
          "take a handshake flag: succeeds when the variable holds EXPECTED, and flips it "
          "(wait_int_var, or waitd_int_var with --id)",
          RunWait);
  wait->add_option("--id", args.id, "wait by id instead of by name");
  wait->add_option("ARGS", args.words, "NAME EXPECTED, or EXPECTED with --id");
  wait->add_flag(
      "--block", args.block,
      "follow the change feed until the flag holds EXPECTED, then take it; exactly one of "
      "competing waiters takes each flip");
  // This option hides the global one of the same name behind "wait": "--timeout 100 wait F 1" sets
  // Options::timeout_ms, "wait F 1 --timeout 100" sets this one.
  wait->add_option(
          "--timeout", args.wait_timeout_ms,
          "with --block: give up (VAR_ERR_WAIT) after this many milliseconds; without it: the "
          "wait for the reply")
      ->check(CLI::PositiveNumber);
  wait->footer("A negative EXPECTED may need \"--\" before it.");

  AddRecordOptions(add("create", "create a variable; prints its new id (create_var)", RunCreate),
                   args);

  CLI::App *update =
      add("update",
          "replace the name, description, initial value and persistence of the variable with "
          "an id; options left out become empty or off (update_var)",
          RunUpdate);
  // ID has to be added before the shared record options, because CLI11 fills positionals in the
  // order they were added: "update 7 speed" gives id 7 and name speed.
  update->add_option("ID", args.record_id, "the variable's id")->required();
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
std::vector<std::string> SplitAtDoubleDash(int argc, char **argv,
                                           std::vector<const char *> *before) {
  // Only the first "--" splits, and it is dropped; a later one is kept as a word. "varctl set A --
  // -5" leaves varctl, set, A for the parser and -5 for afterwards. The program name is kept
  // whatever it is, as the parser expects it first.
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

// Names the handlers whose word counts WrongWords checks. "list" is left out although it fills
// args.words too, and a feed subcommand leaves run null, so both are refused words behind "--".
bool TakesWords(Run run) { return run == RunGet || run == RunSet || run == RunWait; }

// The words of get, set and wait, checked before anything is sent.
std::string WrongWords(Run run, const Arguments &args) {
  // An empty result means the words are fine. With a feed subcommand run is null, matches no test
  // and passes.
  const size_t count = args.words.size();
  if (run == RunGet && (args.id ? count != 0 : count == 0))
    return "get takes NAME..., or --id ID and nothing else";
  // The first word picks the form for the whole line: "set A=1 B" is refused for B and is not read
  // as NAME TEXT. A word such as "=5" counts as a pair but has an empty name, hence the second
  // test.
  if (run == RunSet && !args.id && count > 0 && IsPair(args.words[0])) {
    for (const std::string &word : args.words)
      if (!IsPair(word) || word[0] == '=')
        return "set takes NAME=VALUE pairs, not \"" + word + "\"";
    return "";
  }
  if (run == RunSet && count != (args.id ? 1u : 2u))
    return "set takes NAME TEXT, NAME=VALUE..., or --id ID TEXT";
  if (run != RunWait) return "";
  if (count != (args.id ? 1u : 2u)) return "wait takes NAME EXPECTED, or --id ID EXPECTED";
  // A trial parse whose value is dropped; RunWait parses the same word again and ignores the
  // result because of this check.
  int32_t expected = 0;
  if (!ParseInt32(args.words.back(), &expected))
    return "EXPECTED must be a 32-bit integer, not \"" + args.words.back() + "\"";
  if (args.block && args.id) return "wait --block takes NAME EXPECTED, not --id";
  return "";
}

// The first word that is no option nor an option's value must name a
// subcommand; CLI11 would only say that one is required.
std::string UnknownSubcommand(CLI::App &app, const std::vector<const char *> &words) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // The global options that take a value.
    if (word == "--endpoint" || word == "--timeout" || word == "--key" || word == "--server-key") {
      ++i;
      continue;
    }
    if (word.empty() || word[0] == '-') continue;
    // With a filter, get_subcommands goes through the registered subcommands; without one it would
    // give those already parsed, and nothing is parsed yet. Both groups must therefore have been
    // added before this is called.
    for (const CLI::App *command : app.get_subcommands([](CLI::App *) { return true; }))
      if (command->get_name() == word) return "";
    return std::string(word);
  }
  // No candidate was found, as with "--help" alone; CLI11 then deals with the line itself.
  return "";
}

constexpr char kFooter[] =
    "Environment:\n"
    "  QUILLO_ENDPOINT  the host's endpoint when --endpoint is not given\n"
    "  QUILLO_CLIENT_KEY_FILE, QUILLO_SERVER_KEY_FILE  the defaults of --key and --server-key\n"
    "Exit statuses:\n"
    "  0  success\n"
    "  1  the procedure answered a result code other than VAR_OK\n"
    "  2  a wrong command line, or a text that does not fit its field\n"
    "  3  no answer: nothing listens at the endpoint, or no reply within the timeout\n"
    "  4  the server refused the request, or its reply made no sense";

// Nothing listening is told at once by the client library's first call.
Outcome OpenRemote(Connection &remote, const Options &options) {
  return remote.Open(options.endpoint, options.timeout_ms, options.key_file,
                     options.server_key_file);
}

int Main(int argc, char **argv) {
  CLI::App app("varctl: call the remote procedures of a host that serves libvar");
  app.footer(kFooter);
  app.set_version_flag("--version", "varctl " VARCTL_VERSION);
  Options options;
  app.add_option("--endpoint", options.endpoint, "the server's tcp:// or ipc:// endpoint")
      ->capture_default_str();
  app.add_option("--timeout", options.timeout_ms, "milliseconds to wait for each reply")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_flag("--json", options.json, "print one JSON object for scripts");
  app.add_option(
         "--key", options.key_file,
         "authenticate with the secret key of this file (made by keygen); with --server-key")
      ->envname(kKeyVariable)
      ->type_name("FILE");
  app.add_option("--server-key", options.server_key_file,
                 "the server's public-key file; with --key")
      ->envname(kServerKeyVariable)
      ->type_name("FILE");
  app.require_subcommand(1);
  // Lets a global option stand behind the subcommand by handing what the subcommand does not know
  // to the app. Subcommands inherit this setting when they are created, so it must precede
  // AddCommands and AddFeedCommands.
  app.fallthrough();
  Arguments args;
  Run run = nullptr;
  AddCommands(app, args, &run);
  FeedArguments feed_args;
  FeedRun feed_run = nullptr;
  AddFeedCommands(app, feed_args, &feed_run);
  std::vector<const char *> before;
  const std::vector<std::string> after = SplitAtDoubleDash(argc, argv, &before);
  // Runs before the parse so that a mistyped subcommand is named in the message.
  if (const std::string unknown = UnknownSubcommand(app, before); !unknown.empty()) {
    std::cerr << "varctl: unknown subcommand \"" << unknown << "\"; run with --help for the list"
              << std::endl;
    return kExitUsage;
  }
  try {
    app.parse(static_cast<int>(before.size()), before.data());
  } catch (const CLI::ParseError &error) {
    // --help and --version arrive here as exceptions too; exit prints their text and returns 0.
    // CLI11's other codes are folded into kExitUsage, because the footer promises one status for a
    // wrong command line.
    const int status = app.exit(error);
    return status == 0 ? kExitOk : kExitUsage;
  }
  if (!after.empty() && !TakesWords(run)) {
    std::cerr << "varctl: only get, set and wait take words after \"--\"" << std::endl;
    return kExitUsage;
  }
  // Appending after the parse keeps the order of the command line: "set A -- -5" ends as A, -5. It
  // must come before WrongWords, which counts the words.
  args.words.insert(args.words.end(), after.begin(), after.end());
  if (const std::string wrong = WrongWords(run, args); !wrong.empty()) {
    std::cerr << "varctl: " << wrong << std::endl;
    return kExitUsage;
  }
  // With --block the options keep their own timeout for each reply, and the wait's limit reaches
  // BlockingWait separately.
  if (!args.block && args.wait_timeout_ms) options.timeout_ms = *args.wait_timeout_ms;
  feed_args.timeout_ms = options.timeout_ms;

  Output output(options.json, std::cout, std::cerr);
  FeedPrinter printer{options.json, std::cout, std::cerr};
  args.printer = &printer;
  // Built after the timeout was settled, so a failure message has the value that was really used.
  const CallPlace place{options.endpoint, options.timeout_ms};
  Connection remote;
  Outcome outcome;
  // keygen skips the connection and relies on a default Outcome being ok to reach its handler.
  // Feed subcommands leave run null and so do connect.
  if (run != RunKeygen) outcome = OpenRemote(remote, options);
  // Exactly one of the two pointers is set after a successful parse, so a null feed_run means that
  // run can be called.
  if (outcome.ok())
    outcome =
        feed_run != nullptr ? feed_run(remote, feed_args, printer) : run(remote, args, output);
  // A command that printed its refusals item by item sets reported, which keeps the failure from
  // being printed twice; the exit status still follows the outcome.
  if (!outcome.ok() && !printer.reported) output.Failure(outcome, place);
  return ExitStatusOf(outcome);
}

}  // namespace
}  // namespace varctl

int main(int argc, char **argv) { return varctl::Main(argc, argv); }
