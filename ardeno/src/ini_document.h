/*
 * ini_document.h: a configuration text, its meaning, and changes to it that
 * keep every other line as it was.
 *
 * Meaning is inih's, read the way inih's own C++ reader reads it: sections
 * and keys match without regard to ASCII case, and a key given more than
 * once (or continued on indented lines) has all its values, joined by
 * newlines, in file order.
 *
 * A change is made on the lines and then proven: the new text is parsed
 * again, and it is taken only when the key reads back exactly as asked and
 * every other setting reads as before. So no value, however odd, can alter
 * the file's structure; one that would is refused. A text with bad lines
 * still answers the settings of its good lines, but takes no change: where
 * a hand edit went wrong, a change could land where the writer did not mean.
 */
#ifndef ARDENO_SRC_INI_DOCUMENT_H
#define ARDENO_SRC_INI_DOCUMENT_H

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ini_parse.h"

namespace ardeno {

class IniDocument {
 public:
  explicit IniDocument(std::string_view text);

  // The bad lines, in line order; empty when every line is good.
  const std::vector<IniProblem> &problems() const { return parse_.problems; }
  bool more_problems() const { return parse_.more_problems; }
  bool whole() const { return parse_.problems.empty(); }

  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

  // The whole text with the key set to value: its first line rewritten and
  // its other lines dropped, or a line added at the end of its section, or
  // the section added at the end of the text. Nothing when the result would
  // not read back as asked.
  std::optional<std::string> WithValue(std::string_view section, std::string_view key,
                                       std::string_view value) const;

 private:
  using SettingName = std::pair<std::string, std::string>;  // case-folded
  using Settings = std::map<SettingName, std::string>;

  static bool Matches(const IniEntry &entry, const SettingName &name);
  Settings AllSettings() const;
  std::string LineEnding() const;
  std::vector<std::string> ReplacedLines(const std::string &key_line, std::size_t first,
                                         const SettingName &name) const;
  std::vector<std::string> AddedLines(std::string_view section, std::string_view key,
                                      std::string_view value) const;
  bool ReadsBackAs(const std::string &text, const SettingName &name, std::string_view value) const;

  std::vector<std::string> lines_;  // each with its line ending
  IniParse parse_;
};

}  // namespace ardeno

#endif  // ARDENO_SRC_INI_DOCUMENT_H
