// feed_print.cpp: see feed_print.h.
#include "feed_print.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ostream>

#include "output.h"
#include "result_codes.h"
#include "var.h"

namespace varctl {

using nlohmann::json;

// Turns values, codes and times into the text that the feed subcommands print, holding no state
// between calls. Codes without a case of their own get a fallback word, "text" or "change". Names
// and messages pass through Printable before they reach a refusal line, while JSON replaces
// invalid UTF-8 where dump would otherwise throw.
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
    case VAR_CHANGE_LOCK: return "lock";
    case VAR_CHANGE_UNLOCK: return "unlock";
    default: return "change";
  }
}

std::string Timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc = {};
  gmtime_r(&seconds, &utc);
  // The date and time take 19 characters and ".123Z" five more, so 32 leaves room for the
  // terminator.
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

VarTarget TargetOf(const std::string &word) {
  VarTarget target;
  const bool digits =
      !word.empty() && word.size() < 10 &&
      std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The limit of nine digits keeps std::stoi in range: "999999999" is an id, "1000000000" a name.
  // "007" gives id 7, while "0" and "000" stay names.
  if (digits && std::stoi(word) != 0)
    target.id = std::stoi(word);
  else
    target.name = word;
  return target;
}

std::string Refusal(const std::string &name, int32_t code, const std::string &detail) {
  const std::string message = detail.empty() ? CodeMessage(code) : CodeName(code) + ": " + detail;
  return "varctl: " + Printable(name) + ": " + Printable(message);
}

}  // namespace varctl
