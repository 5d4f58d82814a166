/*
 * ini_document.cpp: reading settings out of the parsed lines, and writing
 * one setting back into them.
 */
#include "ini_document.h"

#include <cctype>

namespace ardeno {
namespace {

constexpr char kValueSeparators[] = "=:";
constexpr char kValueJoiner = '\n';
constexpr char kLineFeed = '\n';
constexpr char kCrLf[] = "\r\n";
constexpr char kAssignment[] = " = ";
constexpr char kSectionOpen = '[';
constexpr char kSectionClose = ']';

// The cast matters: isspace is undefined for the negative values that bytes above 127 have where
// char is signed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Folds ASCII letters only, whatever the locale, and leaves the bytes of UTF-8 text alone.
char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string FoldCase(std::string_view text) {
  std::string folded(text);
  for (char &c : folded) c = FoldChar(c);
  return folded;
}

// Each line keeps its line feed, so Join gives the text back byte for byte: "[a]\nx = 1" becomes
// "[a]\n" and "x = 1". Only the last line can lack one, and an empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find(kLineFeed);
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

std::string Join(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line;
  return text;
}

bool EndsWithNewline(const std::string &line) { return !line.empty() && line.back() == kLineFeed; }

// True for an empty string and for a bare line ending too, as '\r' and '\n' count as blanks.
bool IsBlankLine(const std::string &line) {
  for (char c : line) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

// New forms of a "key = value" line holding value instead of old_value, the
// most faithful first: one that keeps whatever follows the old value (an
// inline comment, say), and a plain one ending at the value.
std::vector<std::string> RewrittenKeyLines(const std::string &line, std::string_view old_value,
                                           std::string_view value) {
  std::vector<std::string> rewritten;
  const std::string_view content(line.data(), ContentLength(line));
  const std::string_view ending = std::string_view(line).substr(content.size());
  const std::size_t separator = content.find_first_of(kValueSeparators);
  // With no separator there is no form to offer, and WithValue then refuses the change.
  if (separator == std::string_view::npos) return rewritten;
  std::size_t value_start = separator + 1;
  while (value_start < content.size() && IsBlank(content[value_start])) ++value_start;
  // The old value is replaced in place only if it stands literally behind the separator; otherwise
  // only the plain form is offered.
  if (content.substr(value_start, old_value.size()) == old_value) {
    std::string faithful(content.substr(0, value_start));
    // "k =" filled in becomes "k = v": the blank mirrors the one before '='.
    const bool bare_separator =
        value_start == separator + 1 && separator > 0 && IsBlank(content[separator - 1]);
    if (old_value.empty() && !value.empty() && bare_separator) faithful.push_back(' ');
    faithful.append(value).append(content.substr(value_start + old_value.size())).append(ending);
    rewritten.push_back(std::move(faithful));
  }
  // Drops everything behind the separator, comments included, but keeps the key as written and the
  // line's own ending.
  std::string plain(content.substr(0, separator + 1));
  if (!value.empty()) plain.push_back(' ');
  plain.append(value).append(ending);
  rewritten.push_back(std::move(plain));
  return rewritten;
}

}  // namespace

// ParseIni reads lines_, so lines_ must be declared ahead of parse_ in the class. Each entry's
// line is an index into lines_.
IniDocument::IniDocument(std::string_view text)
    : lines_(SplitLines(text)), parse_(ParseIni(lines_)) {}

// Folds only the entry's side; name must be folded already.
bool IniDocument::Matches(const IniEntry &entry, const SettingName &name) {
  return FoldCase(entry.section) == name.first && FoldCase(entry.key) == name.second;
}

std::optional<std::string> IniDocument::Find(std::string_view section, std::string_view key) const {
  const Settings settings = AllSettings();
  const auto found = settings.find({FoldCase(section), FoldCase(key)});
  if (found == settings.end()) return std::nullopt;
  return found->second;
}

// Entries are taken in order, and a name met again appends to its value: "twice = one" and "twice
// = two" give "one\ntwo".
IniDocument::Settings IniDocument::AllSettings() const {
  Settings settings;
  for (const IniEntry &entry : parse_.entries) {
    const auto [place, added] =
        settings.try_emplace({FoldCase(entry.section), FoldCase(entry.key)}, entry.value);
    if (!added) place->second.append(1, kValueJoiner).append(entry.value);
  }
  return settings;
}

// Does not check the value or the names for forbidden characters. It builds one or more candidate
// texts and returns the first that reads back as asked, so the parser itself decides what can be
// stored.
std::optional<std::string> IniDocument::WithValue(std::string_view section, std::string_view key,
                                                  std::string_view value) const {
  if (!whole()) return std::nullopt;
  const SettingName name{FoldCase(section), FoldCase(key)};
  std::vector<std::string> candidates;
  const IniEntry *first = nullptr;
  for (const IniEntry &entry : parse_.entries) {
    if (Matches(entry, name)) {
      first = &entry;
      break;
    }
  }
  if (first != nullptr) {
    // Only the key's first line is rewritten; its remaining lines are dropped in ReplacedLines.
    for (const std::string &line : RewrittenKeyLines(lines_[first->line], first->value, value)) {
      candidates.push_back(Join(ReplacedLines(line, first->line, name)));
    }
  } else {
    candidates.push_back(Join(AddedLines(section, key, value)));
  }
  for (std::string &text : candidates) {
    if (ReadsBackAs(text, name, value)) return std::move(text);
  }
  return std::nullopt;
}

// The first line decides for the whole file; an empty file gets plain line feeds.
std::string IniDocument::LineEnding() const {
  const bool crlf = !lines_.empty() && lines_.front().size() >= 2 &&
                    lines_.front().compare(lines_.front().size() - 2, 2, kCrLf) == 0;
  return crlf ? kCrLf : std::string(1, kLineFeed);
}

// The key's first line becomes key_line; its other lines (repeats and
// continuations) go, since the key is to hold the one value alone.
std::vector<std::string> IniDocument::ReplacedLines(const std::string &key_line, std::size_t first,
                                                    const SettingName &name) const {
  std::vector<bool> dropped(lines_.size(), false);
  for (const IniEntry &entry : parse_.entries) {
    // Comment lines between continuations are no entries, so they stay.
    if (entry.line != first && Matches(entry, name)) dropped[entry.line] = true;
  }
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!dropped[i]) lines.push_back(i == first ? key_line : lines_[i]);
  }
  return lines;
}

// A new key goes behind the last line of its section; keys outside any
// section go at the very top; a new section goes at the end.
std::vector<std::string> IniDocument::AddedLines(std::string_view section, std::string_view key,
                                                 std::string_view value) const {
  const std::string ending = LineEnding();
  std::string key_line(key);
  key_line.append(kAssignment).append(value).append(ending);

  const std::string folded_section = FoldCase(section);
  std::optional<std::size_t> last_in_section;
  for (const IniEntry &entry : parse_.entries) {
    // The last entry wins, even if the section is opened several times. Comments are not counted,
    // so a comment introducing the next section stays below the new key.
    if (FoldCase(entry.section) == folded_section) last_in_section = entry.line;
  }

  std::vector<std::string> lines = lines_;
  if (last_in_section) {
    std::string &line = lines[*last_in_section];
    // Without this, a last line lacking its line feed would run into the new key, as in "x = 1k =
    // v".
    if (!EndsWithNewline(line)) line += ending;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*last_in_section + 1), key_line);
  } else if (section.empty()) {
    // No key stands outside a section yet, and behind any header the new one would belong to that
    // section.
    lines.insert(lines.begin(), key_line);
  } else {
    if (!lines.empty() && !EndsWithNewline(lines.back())) lines.back() += ending;
    // One blank line sets the new section apart, unless the file is empty or already ends in one.
    if (!lines.empty() && !IsBlankLine(lines.back())) lines.push_back(ending);
    std::string header(1, kSectionOpen);
    header.append(section).append(1, kSectionClose).append(ending);
    lines.push_back(std::move(header));
    lines.push_back(std::move(key_line));
  }
  return lines;
}

// Parses the candidate from scratch and accepts it only if every line is good, the key holds
// exactly the value and all other settings are unchanged. This catches a value that is cut at a
// comment as well as a name that lands in another section.
bool IniDocument::ReadsBackAs(const std::string &text, const SettingName &name,
                              std::string_view value) const {
  const IniDocument changed(text);
  if (!changed.whole()) return false;
  Settings before = AllSettings();
  Settings after = changed.AllSettings();
  const auto found = after.find(name);
  if (found == after.end() || found->second != value) return false;
  after.erase(found);
  // Does nothing when the key is new; otherwise its old value must not count as a difference.
  before.erase(name);
  return before == after;
}

}  // namespace ardeno
