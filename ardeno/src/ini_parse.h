/*
 * ini_parse.h: what inih makes of a configuration, line by line.
 *
 * inih alone decides what the text means. We hand it the lines through our
 * own reader, so that each setting it reports comes with the line it was
 * read from; that is what lets a change touch one line and nothing else.
 * A bad line costs only itself: inih reads on past it, and the parse names
 * every bad line with the reason.
 */
#ifndef ARDENO_SRC_INI_PARSE_H
#define ARDENO_SRC_INI_PARSE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ardeno {

// One call of inih's handler: a "key = value" line, or a continuation line
// that inih reports as one more value of the key before it.
struct IniEntry {
  std::string section;
  std::string key;
  std::string value;
  std::size_t line;  // index into the lines given to ParseIni
};

// A line that means nothing to inih, or that inih cannot be trusted with.
struct IniProblem {
  int line;  // 1-based
  std::string_view reason;
};

struct IniParse {
  std::vector<IniEntry> entries;     // from the good lines only
  std::vector<IniProblem> problems;  // in line order; empty: every line is good
  bool more_problems = false;        // bad lines beyond those named
};

// Each line keeps its line ending; the last may lack one.
IniParse ParseIni(const std::vector<std::string> &lines);

// The length of a line without its ending ("\n" or "\r\n").
std::size_t ContentLength(const std::string &line);

}  // namespace ardeno

#endif  // ARDENO_SRC_INI_PARSE_H
