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
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsControl(c)) {
      AppendEscape(out, c);
    } else {
      out->push_back(ch);
    }
  }
}

}  // namespace lumbra
