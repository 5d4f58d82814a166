// output.h: what varctl prints, for people or, with --json, for scripts.
//
// People get aligned tables and plain values on stdout, and failures on
// stderr, with control characters shown as \xNN and the backslash doubled,
// so that a text from the server cannot move the cursor or break a table and
// two different texts never print the same. Scripts get exactly one
// JSON object on stdout for every run, success or failure, with the texts
// as they are (bytes that are not UTF-8 become U+FFFD).
#ifndef VARCTL_OUTPUT_H_
#define VARCTL_OUTPUT_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "outcome.h"
#include "var.h"

namespace varctl {

// Where a failure came from, for its message.
struct CallPlace {
  std::string endpoint;
  int timeout_ms;
};

class Output {
 public:
  Output(bool json, std::ostream &out, std::ostream &err) : json_(json), out_(out), err_(err) {}

  // The records beside each one's state now; a variable made between the
  // two reads (no state) shows its record alone.
  void List(const std::vector<var_info> &records, const std::map<int32_t, var_state> &states);
  void Id(const std::string &name, int32_t id);
  void Value(const std::string &value);
  void Created(int32_t id);
  void Pong(int server_pid);
  void KeyPair(const std::string &secret_key_file, const std::string &public_key_file);
  // A success without anything to show.
  void Done();
  void Failure(const Outcome &outcome, const CallPlace &place);

 private:
  bool json_;
  std::ostream &out_;
  std::ostream &err_;
};

// The text with control characters written as \xNN and the backslash as
// \\, so that two different texts never print the same.
std::string Printable(const std::string &text);

}  // namespace varctl

#endif  // VARCTL_OUTPUT_H_
