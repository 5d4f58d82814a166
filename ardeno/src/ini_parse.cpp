/*
 * ini_parse.cpp: feeding lines to ini_parse_stream and recording where
 * each setting came from.
 *
 * inih reads through a fixed line buffer. The reader hands it a line, or as
 * much of an over-long line as fits, in the manner of fgets. inih's own
 * line numbers drift from the file's when a line fills its buffer, so the
 * line named in an error is found by parsing ever shorter beginnings of the
 * text: the first line whose addition makes inih fail is the culprit.
 */
#include "ini_parse.h"

#include <ini.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace ardeno {
namespace {

constexpr std::size_t kNoLine = std::numeric_limits<std::size_t>::max();
constexpr int kInihContinue = 1;

struct ParseState {
  const std::vector<std::string> *lines = nullptr;
  std::size_t line_count = 0;     // how many of the lines inih may see
  std::size_t next_line = 0;      // the line the reader hands out next
  std::size_t next_offset = 0;    // how much of it was handed out already
  std::size_t current_line = 0;   // the line inih is working on
  std::vector<bool> overlong;     // lines whose text did not fit inih's buffer
  std::vector<IniEntry> entries;
};

char *ReadLine(char *buffer, int size, void *stream) {
  auto *state = static_cast<ParseState *>(stream);
  if (size <= 0 || state->next_line >= state->line_count) return nullptr;
  const std::string &line = (*state->lines)[state->next_line];
  const std::size_t room = static_cast<std::size_t>(size) - 1;
  const std::size_t count = std::min(line.size() - state->next_offset, room);
  std::memcpy(buffer, line.data() + state->next_offset, count);
  buffer[count] = '\0';
  state->current_line = state->next_line;
  state->next_offset += count;
  if (state->next_offset < ContentLength(line)) state->overlong[state->current_line] = true;
  if (state->next_offset == line.size()) {
    ++state->next_line;
    state->next_offset = 0;
  }
  return buffer;
}

int RecordEntry(void *user, const char *section, const char *key, const char *value) {
  auto *state = static_cast<ParseState *>(user);
  state->entries.push_back({section, key, value != nullptr ? value : "", state->current_line});
  return kInihContinue;
}

// inih's answer for the first line_count lines: 0, or an error.
int Parse(ParseState *state) {
  state->overlong.assign(state->lines->size(), false);
  const int error = ini_parse_stream(ReadLine, state, RecordEntry, state);
  // With a stream, inih fails on its own only when memory runs out.
  if (error < 0) throw std::bad_alloc();
  return error;
}

bool PrefixFails(const std::vector<std::string> &lines, std::size_t line_count) {
  ParseState state;
  state.lines = &lines;
  state.line_count = line_count;
  return Parse(&state) != 0;
}

// The text fails as a whole; inih's errors stay on their line, so a
// beginning of the text fails exactly when it holds the first bad line.
std::size_t FirstFailingLine(const std::vector<std::string> &lines) {
  std::size_t good = 0;              // this many lines parse
  std::size_t bad = lines.size();    // this many do not
  while (bad - good > 1) {
    const std::size_t middle = good + (bad - good) / 2;
    if (PrefixFails(lines, middle)) {
      bad = middle;
    } else {
      good = middle;
    }
  }
  return bad - 1;
}

// inih stops reading a line at a NUL byte and takes the rest for a line of
// its own, so such a text cannot mean what it shows.
std::size_t FirstLineWithNul(const std::vector<std::string> &lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find('\0') != std::string::npos) return i;
  }
  return kNoLine;
}

}  // namespace

std::size_t ContentLength(const std::string &line) {
  std::size_t end = line.size();
  if (end > 0 && line[end - 1] == '\n') --end;
  if (end > 0 && line[end - 1] == '\r') --end;
  return end;
}

IniParse ParseIni(const std::vector<std::string> &lines) {
  IniParse result;
  const std::size_t nul_line = FirstLineWithNul(lines);
  if (nul_line != kNoLine) {
    result.error_line = static_cast<int>(nul_line + 1);
    result.error_reason = "holds a NUL byte";
    return result;
  }
  ParseState state;
  state.lines = &lines;
  state.line_count = lines.size();
  const int error = Parse(&state);
  result.entries = std::move(state.entries);
  if (error == 0) return result;
  const std::size_t bad_line = FirstFailingLine(lines);
  result.error_line = static_cast<int>(bad_line + 1);
  result.error_reason = state.overlong[bad_line] ? "is too long" : "cannot be parsed";
  return result;
}

}  // namespace ardeno
