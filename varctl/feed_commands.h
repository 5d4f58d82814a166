// feed_commands.h: the subcommands over the procedures after the eleven:
// watch, many gets and sets at once, info by name or id, save, lock,
// unlock, stats, dump, load, and a wait that blocks until it takes its flag.
#ifndef VARCTL_FEED_COMMANDS_H_
#define VARCTL_FEED_COMMANDS_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "connection.h"
#include "outcome.h"

namespace varctl {

struct FeedArguments {
  std::vector<std::string> words;  // names, NAME=VALUE pairs, or a file
  std::string target;              // NAME or ID
  std::optional<int64_t> count;    // watch: stop after this many changes
  int timeout_ms = 0;              // the wait for each reply
};

// Where a feed subcommand writes, and how.
struct FeedPrinter {
  bool json;
  std::ostream &out;
  std::ostream &err;
  // Set by a command that printed its refusals itself, item by item.
  bool reported = false;
};

using FeedRun = Outcome (*)(Connection &, FeedArguments &, FeedPrinter &);

// Adds watch, save, lock, unlock, stats, dump and load; *run is set to the
// one chosen.
void AddFeedCommands(CLI::App &app, FeedArguments &args, FeedRun *run);

// The many-at-once forms of get and set (every word a NAME=VALUE pair, as
// the caller checked), and info by name or id.
Outcome GetMany(Connection &remote, const std::vector<std::string> &names, FeedPrinter &printer);
Outcome SetMany(Connection &remote, const std::vector<std::string> &pairs, FeedPrinter &printer);
Outcome Describe(Connection &remote, const std::string &name_or_id, FeedPrinter &printer);
// Follows the feed until the flag holds expected, then takes it; gives up
// with VAR_ERR_WAIT after timeout_ms when that is set.
Outcome BlockingWait(Connection &remote, const std::string &name, int32_t expected,
                     std::optional<int> timeout_ms, FeedPrinter &printer);

// The subcommands of their own files: watch.cpp and dump_load.cpp.
Outcome Watch(Connection &remote, FeedArguments &args, FeedPrinter &printer);
Outcome Dump(Connection &remote, FeedArguments &args, FeedPrinter &printer);
Outcome Load(Connection &remote, FeedArguments &args, FeedPrinter &printer);

// What one request may carry, from the transport's 64 items per request.
constexpr size_t kBatchGetMax = 31;
constexpr size_t kBatchSetMax = 21;

// One batch_set of at most kBatchSetMax (name, value) pairs; *results holds
// each item's result.
Outcome SetBatch(Connection &remote, const std::vector<std::pair<std::string, std::string>> &pairs,
                 std::vector<int32_t> *results);

// Whether a word is a NAME=VALUE pair (a name never holds '=').
bool IsPair(const std::string &word);

}  // namespace varctl

#endif  // VARCTL_FEED_COMMANDS_H_
