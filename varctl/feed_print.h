// feed_print.h: what the feed subcommands share in their output: JSON
// lines, names of types and kinds, timestamps, and item refusals.
#ifndef VARCTL_FEED_PRINT_H_
#define VARCTL_FEED_PRINT_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include <nlohmann/json.hpp>

#include "connection.h"

namespace varctl {

// One JSON object on a line of its own, flushed at once.
void PrintJson(std::ostream &out, const nlohmann::json &object);
// "text", "int" or "real".
const char *TypeName(int32_t type);
// "write", "wait", "create" or "update".
const char *KindName(int32_t kind);
// UTC, to the millisecond: 2026-12-24T07:01:42.123Z.
std::string Timestamp();
// A word that is a whole positive number names an id, any other a name.
VarTarget TargetOf(const std::string &word);
// "varctl: NAME: CODE: meaning", printable.
// detail: what the code's meaning leaves unsaid (which text is over which
// limit), when anything.
std::string Refusal(const std::string &name, int32_t code, const std::string &detail = "");

}  // namespace varctl

#endif  // VARCTL_FEED_PRINT_H_
