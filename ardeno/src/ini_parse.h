/*
 * ini_parse.h: what inih makes of a configuration, line by line.
 *
 * inih alone decides what the text means. We hand it the lines through our
 * own reader, so that each setting it reports comes with the line it was
 * read from; that is what lets a change touch one line and nothing else.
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

struct IniParse {
  std::vector<IniEntry> entries;
  int error_line = 0;  // 1-based; 0: the whole text parsed
  std::string_view error_reason;
};

// Each line keeps its line ending; the last may lack one.
IniParse ParseIni(const std::vector<std::string> &lines);

// The length of a line without its ending ("\n" or "\r\n").
std::size_t ContentLength(const std::string &line);

}  // namespace ardeno

#endif  // ARDENO_SRC_INI_PARSE_H
