/*
 * line_escape.cpp: escaping the control characters of a message.
 */
#include "line_escape.h"

namespace lumbra {
namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7f;
constexpr char kHexDigits[] = "0123456789abcdef";

bool IsControl(unsigned char c) { return c < kFirstPrintable || c == kDelete; }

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
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (!IsControl(c)) continue;
    out->append(text.substr(run, at - run));
    AppendEscape(out, c);
    run = at + 1;
  }
  out->append(text.substr(run));
}

}  // namespace lumbra
