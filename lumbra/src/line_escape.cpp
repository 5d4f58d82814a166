/*
 * line_escape.cpp: escaping the control characters of a message.
 */
#include "line_escape.h"

#include <cstdint>
#include <cstring>

namespace lumbra {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsControl(unsigned char c) { return c < kFirstPrintable || c == kDelete; }

// Whether any of the eight bytes is a control character, with no branch
// per byte: a byte below 0x20 or equal to 0x7f sets its top bit in the
// answer (the classic "has a byte less than n" and "has a zero byte"
// tricks); bytes from 0x80 up set none.
bool HoldsControl(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kTops = 0x8080808080808080ull;
  const uint64_t below = (word - kOnes * kFirstPrintable) & ~word;
  const uint64_t deleted = word ^ (kOnes * kDelete);
  const uint64_t equal = (deleted - kOnes) & ~deleted;
  return ((below | equal) & kTops) != 0;
}

// Where the first control character is, or the size when there is none:
// messages are nearly always free of them, so whole words are looked at.
std::size_t FirstControl(std::string_view text, std::size_t from) {
  std::size_t at = from;
  for (; at + sizeof(uint64_t) <= text.size(); at += sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    if (HoldsControl(word)) break;
  }
  for (; at < text.size(); ++at)
    if (IsControl(static_cast<unsigned char>(text[at]))) return at;
  return at;
}

void AppendEscape(std::string *out, unsigned char c) {
  switch (c) {
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    default:
      out->append("\\x");
      out->push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 0xf]);
  }
}

}  // namespace

void AppendEscaped(std::string *out, std::string_view text) {
  out->reserve(out->size() + text.size());
  // Printable runs, nearly always the whole text, go over in one append.
  std::size_t run = 0;
  for (std::size_t at = FirstControl(text, 0); at < text.size(); at = FirstControl(text, run)) {
    out->append(text.substr(run, at - run));
    AppendEscape(out, static_cast<unsigned char>(text[at]));
    run = at + 1;
  }
  out->append(text.substr(run));
}

}  // namespace lumbra
