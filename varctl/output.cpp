// output.cpp: see output.h.
#include "output.h"

#include <algorithm>
#include <cstdio>
#include <ostream>

#include <nlohmann/json.hpp>

#include "feed_print.h"
#include "quillo_client.h"
#include "result_codes.h"

namespace varctl {
namespace {

using nlohmann::json;

// Turns the answer or the failure of a run into text: JSON on out_ when json_ is set, plain lines
// and tables otherwise. Each Output method tests json_ first, and the JSON branches hand texts to
// PrintJson unchanged, while the plain ones pass texts through Printable. Both forms of a failure
// take their sentence from FailureMessage, so a change of wording there reaches people and scripts
// alike.
constexpr const char *kColumnGap = "  ";
constexpr unsigned char kDelete = 0x7f;

json RecordJson(const var_info &record) {
  return {{"id", record.id},
          {"name", std::string(record.name)},
          {"desc", std::string(record.desc)},
          {"initval", std::string(record.initval)},
          {"persist", record.persist}};
}

// "persist", "locked", both, or "-" for neither.
std::string Flags(int32_t persist, bool locked) {
  // The pair is tested first, since the test of locked alone would match it too. Any nonzero
  // persist counts as set.
  if (persist != 0 && locked) return "locked,persist";
  if (locked) return "locked";
  return persist != 0 ? "persist" : "-";
}

// Rows of cells, each column as wide as its widest cell; no blanks at line ends.
void PrintTable(std::ostream &out, const std::vector<std::vector<std::string>> &rows) {
  std::vector<size_t> widths;
  // The first pass only measures, because no line can be padded before the widest cell of each
  // column is known. Rows may differ in length: the resize only grows, and a new column starts at
  // width 0.
  for (const auto &row : rows) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  for (const auto &row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // Cells "ID" and "12345" in one column give it width 5, so "ID" gets 3 blanks and then the
      // gap.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size(), ' ') + kColumnGap;
    }
    // An empty last cell leaves the padding before it at the line's end. For a line of blanks
    // alone the search gives npos, npos + 1 wraps to 0, and the whole line goes.
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << '\n';
  }
}

std::string FailureMessage(const Outcome &outcome, const CallPlace &place) {
  switch (outcome.kind) {
    case Outcome::Kind::kResult:
      // The outcome's own message replaces the code's general meaning, but the code's name stays
      // in front.
      if (!outcome.message.empty()) return CodeName(outcome.code) + ": " + outcome.message;
      return CodeMessage(outcome.code);
    case Outcome::Kind::kUsage: return outcome.message;
    case Outcome::Kind::kNoAnswer:
      // A timeout is told apart from the other codes because only here does the waiting time
      // explain the failure.
      if (outcome.code == QUILLO_ERR_TIMEOUT) {
        return "no answer from " + place.endpoint + " within " + std::to_string(place.timeout_ms) +
               " ms (QUILLO_ERR_TIMEOUT)";
      }
      if (!outcome.message.empty())
        return "cannot reach " + place.endpoint + ": " + outcome.message;
      return "cannot reach " + place.endpoint + ": " + CodeMessage(outcome.code);
    case Outcome::Kind::kServer:
      // Here the status only says that the handler failed; the reason is in handler_code, so that
      // is the code explained.
      if (outcome.code == QUILLO_ERR_HANDLER) {
        return "the server's handler stopped: " + CodeMessage(outcome.handler_code);
      }
      if (outcome.code == QUILLO_ERR_BAD_REPLY)
        return "the server's reply makes no sense: " + CodeMessage(outcome.code);
      // RemoteVars::HandshakeRefused fills this message for a client without keys; the other
      // server outcomes fall through to the general sentence.
      if (!outcome.message.empty()) return outcome.message + " (" + CodeName(outcome.code) + ")";
      return "the server refused the request: " + CodeMessage(outcome.code);
    case Outcome::Kind::kOk: break;
  }
  return "success";
}

// These words are the "kind" field that scripts read, so renaming one changes the JSON output.
const char *KindName(Outcome::Kind kind) {
  switch (kind) {
    case Outcome::Kind::kResult: return "result";
    case Outcome::Kind::kUsage: return "usage";
    case Outcome::Kind::kNoAnswer: return "no_answer";
    case Outcome::Kind::kServer: return "server";
    case Outcome::Kind::kOk: break;
  }
  return "ok";
}

json FailureJson(const Outcome &outcome, const CallPlace &place) {
  json error = {{"kind", KindName(outcome.kind)}, {"message", FailureMessage(outcome, place)}};
  // A usage outcome carries code 0, which names no failure, so the code and its name are left out.
  if (outcome.kind != Outcome::Kind::kUsage) {
    error["code"] = outcome.code;
    error["name"] = CodeName(outcome.code);
  }
  if (outcome.kind == Outcome::Kind::kServer && outcome.code == QUILLO_ERR_HANDLER) {
    error["handler_code"] = outcome.handler_code;
    error["handler_code_name"] = CodeName(outcome.handler_code);
  }
  return error;
}

}  // namespace

// Doubling the backslash keeps the result unambiguous: a real newline prints as \x0A, while a
// backslash typed before x0A prints as \\x0A. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays readable.
std::string Printable(const std::string &text) {
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (byte < 0x20 || byte == kDelete) {
      // Backslash, x, two hex digits and the closing NUL.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

void Output::List(const std::vector<var_info> &records,
                  const std::map<int32_t, var_state> &states) {
  if (json_) {
    json list = json::array();
    for (const var_info &record : records) {
      json entry = RecordJson(record);
      // The two sets are joined by id. A record without a state omits type, value and locked here,
      // so a script can tell "unknown" from an empty value.
      const auto state = states.find(record.id);
      if (state != states.end()) {
        entry["type"] = TypeName(state->second.type);
        entry["value"] = std::string(state->second.value);
        entry["locked"] = state->second.locked != 0;
      }
      list.push_back(entry);
    }
    PrintJson(out_, {{"ok", true}, {"count", records.size()}, {"variables", list}});
    return;
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "TYPE", "VALUE", "FLAGS", "DESC", "INITVAL"}};
  for (const var_info &record : records) {
    const auto state = states.find(record.id);
    // Guards each use of the iterator below, which must not be dereferenced at end(). Without a
    // state, the type and value cells stay empty and the flags show persist alone.
    const bool known = state != states.end();
    rows.push_back({std::to_string(record.id), Printable(record.name),
                    known ? TypeName(state->second.type) : "",
                    known ? Printable(state->second.value) : "",
                    Flags(record.persist, known && state->second.locked != 0),
                    Printable(record.desc), Printable(record.initval)});
  }
  PrintTable(out_, rows);
}

void Output::Id(const std::string &name, int32_t id) {
  if (json_) return PrintJson(out_, {{"ok", true}, {"name", name}, {"id", id}});
  out_ << id << '\n';
}

void Output::Value(const std::string &value) {
  if (json_) return PrintJson(out_, {{"ok", true}, {"value", value}});
  out_ << Printable(value) << '\n';
}

void Output::Created(int32_t id) {
  if (json_) return PrintJson(out_, {{"ok", true}, {"id", id}});
  out_ << id << '\n';
}

void Output::Pong(int server_pid) {
  if (json_) return PrintJson(out_, {{"ok", true}, {"pid", server_pid}});
  out_ << "server pid " << server_pid << '\n';
}

void Output::KeyPair(const std::string &secret_key_file, const std::string &public_key_file) {
  if (json_) {
    return PrintJson(
        out_,
        {{"ok", true}, {"secret_key_file", secret_key_file}, {"public_key_file", public_key_file}});
  }
  // A pair may be made for another machine (a peer's, made on the host), so
  // the advice is each file's, not this machine's.
  out_ << "secret key: " << Printable(secret_key_file)
       << " (owner-only; keep it secret: it stays with the side it names, or goes there "
          "only by a safe way such as scp)\n"
       << "public key: " << Printable(public_key_file)
       << " (not secret; copy it to the other side)\n";
}

void Output::Done() {
  // Without --json a success prints nothing, but scripts still need their one object.
  if (json_) PrintJson(out_, {{"ok", true}});
}

void Output::Failure(const Outcome &outcome, const CallPlace &place) {
  // The JSON form goes to out_ even for a failure, so a script has one stream to parse.
  if (json_) return PrintJson(out_, {{"ok", false}, {"error", FailureJson(outcome, place)}});
  err_ << "varctl: " << Printable(FailureMessage(outcome, place)) << '\n';
}

}  // namespace varctl
