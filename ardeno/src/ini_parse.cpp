/*
 * ini_parse.cpp: feeding lines to ini_parse_stream, recording where each
 * setting came from, and finding every bad line.
 *
 * inih reads through a fixed line buffer; the reader hands it a line, or as
 * much of it as fits, in the manner of fgets, and inih counts each hand-out
 * as a line. The reader remembers which line each hand-out came from, so
 * inih's count maps back to the file's lines however long they are.
 *
 * Two kinds of line are kept from inih altogether, because it would misread
 * them: one longer than its buffer (it would take the rest for a line of its
 * own and cut the value) and one holding a NUL byte (it stops reading the
 * line there). They are handed over as empty lines instead.
 *
 * inih reads on past a line it cannot parse and answers only the first one.
 * Such a line changes nothing of inih's state (the section, the key that
 * indented lines continue), and neither does an empty line, so emptying the
 * line inih named and parsing again leaves the meaning of every other line
 * as it was and brings up the next bad one. Only so many are named; a file
 * with more bad lines than that is still read for the good ones.
 */
#include "ini_parse.h"

#include <ini.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace ardeno {
namespace {

constexpr int kInihContinue = 1;
constexpr char kLineFeed = '\n';
constexpr std::size_t kMostNamedBadLines = 20;
constexpr std::string_view kTooLong = "is too long";
constexpr std::string_view kHoldsNul = "holds a NUL byte";
constexpr std::string_view kUnparsable = "cannot be parsed";

struct ParseState {
  std::vector<std::string> lines;   // as inih sees them
  std::size_t next_line = 0;        // the line the reader hands out next
  std::size_t next_offset = 0;      // how much of it was handed out already
  std::vector<std::size_t> handed;  // the line of each hand-out, in order
  int buffer_size = 0;              // inih's, as it gives it to the reader
  std::vector<IniEntry> entries;
};

char *ReadLine(char *buffer, int size, void *stream) {
  auto *state = static_cast<ParseState *>(stream);
  state->buffer_size = size;
  if (size <= 0 || state->next_line >= state->lines.size()) return nullptr;
  const std::string &line = state->lines[state->next_line];
  const std::size_t room = static_cast<std::size_t>(size) - 1;
  const std::size_t count = std::min(line.size() - state->next_offset, room);
  std::memcpy(buffer, line.data() + state->next_offset, count);
  buffer[count] = '\0';
  state->handed.push_back(state->next_line);
  state->next_offset += count;
  if (state->next_offset == line.size()) {
    ++state->next_line;
    state->next_offset = 0;
  }
  return buffer;
}

int RecordEntry(void *user, const char *section, const char *key, const char *value) {
  auto *state = static_cast<ParseState *>(user);
  state->entries.push_back({section, key, value != nullptr ? value : "", state->handed.back()});
  return kInihContinue;
}

// inih's answer: 0, or the hand-out (1-based) of the first bad line.
int Parse(ParseState *state) {
  state->next_line = 0;
  state->next_offset = 0;
  state->handed.clear();
  state->entries.clear();
  const int error = ini_parse_stream(ReadLine, state, RecordEntry, state);
  // With a stream, inih fails on its own only when memory runs out.
  if (error < 0) throw std::bad_alloc();
  return error;
}

// The longest line content inih reads whole: it asks for its buffer's size
// at its first read, which an empty text answers at once.
std::size_t InihLineRoom() {
  ParseState empty;
  Parse(&empty);
  return empty.buffer_size > 1 ? static_cast<std::size_t>(empty.buffer_size) - 1 : 0;
}

void SetAside(ParseState *state, std::size_t line, std::string_view reason, IniParse *result) {
  state->lines[line].assign(1, kLineFeed);  // an empty line
  result->problems.push_back({static_cast<int>(line + 1), reason});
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
  ParseState state;
  state.lines = lines;
  const std::size_t room = InihLineRoom();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find('\0') != std::string::npos) {
      SetAside(&state, i, kHoldsNul, &result);
    } else if (ContentLength(lines[i]) > room) {
      SetAside(&state, i, kTooLong, &result);
    }
  }
  for (int error = Parse(&state); error != 0; error = Parse(&state)) {
    if (result.problems.size() >= kMostNamedBadLines) {
      result.more_problems = true;
      break;
    }
    SetAside(&state, state.handed[static_cast<std::size_t>(error) - 1], kUnparsable, &result);
  }
  std::sort(result.problems.begin(), result.problems.end(),
            [](const IniProblem &a, const IniProblem &b) { return a.line < b.line; });
  result.entries = std::move(state.entries);
  return result;
}

}  // namespace ardeno
