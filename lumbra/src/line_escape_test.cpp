/*
 * line_escape_test.cpp: a control character is escaped wherever it lies,
 * as the text is looked at eight bytes at a time: each position of a text
 * longer than two words, every control character, and the bytes just
 * beside them that must pass unchanged.
 */
#include "line_escape.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string Escaped(const std::string &text) {
  std::string out;
  lumbra::AppendEscaped(&out, text);
  return out;
}

TEST(LineEscapeTest, AControlCharacterIsEscapedAtEveryPosition) {
  constexpr size_t kLength = 19;
  const struct {
    char control;
    const char *escape;
  } cases[] = {{'\n', "\\n"},     {'\r', "\\r"},     {'\t', "\\t"},  {'\x01', "\\x01"},
               {'\x1f', "\\x1f"}, {'\x7f', "\\x7f"}, {'\0', "\\x00"}};
  for (const auto &c : cases) {
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = c.control;
      const std::string expected =
          std::string(at, 'a') + c.escape + std::string(kLength - at - 1, 'a');
      EXPECT_EQ(Escaped(text), expected) << int(c.control) << " at " << at;
    }
  }
}

TEST(LineEscapeTest, PrintableAndHighBytesPassUnchanged) {
  std::string text;
  for (int c = 0x20; c < 0x7f; ++c) text.push_back(static_cast<char>(c));
  for (int c = 0x80; c <= 0xff; ++c) text.push_back(static_cast<char>(c));
  EXPECT_EQ(Escaped(text), text);
  EXPECT_EQ(Escaped(""), "");
  EXPECT_EQ(Escaped("\x80\x1f\xff\x7e\x7f\x20"), "\x80\\x1f\xff\x7e\\x7f\x20");
}

}  // namespace
