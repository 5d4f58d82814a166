/*
 * number.cpp: numbers in texts, and reals brought to integers.
 *
 * The classifier decides how a value text is stored: an integer when atoi
 * reads the whole text exactly, a real when strtod reads the whole text as a
 * decimal real, a text otherwise. It judges the shape itself instead of
 * asking strtod, for two reasons: strtod also takes forms that must stay
 * texts (hexadecimal, "infinity", leading blanks), and its decimal point
 * follows the process locale, while a value file must read the same
 * everywhere. The shapes it accepts are ones strtod reads in full in the
 * "C" locale. The non-finite words are the ones printf writes, so that a
 * saved non-finite real reads back as a real.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "halvex.h"

namespace {

constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int64_t kIntMinMagnitude = -static_cast<int64_t>(std::numeric_limits<int32_t>::min());
constexpr int kDecimalBase = 10;
constexpr const char *kNonFiniteWords[] = {"inf", "-inf", "nan", "-nan"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char *SkipSign(const char *p) { return (*p == '-' || *p == '+') ? p + 1 : p; }

const char *SkipDigits(const char *p) {
  while (IsDigit(*p)) ++p;
  return p;
}

bool IsNonFiniteWord(const char *text) {
  for (const char *word : kNonFiniteWords) {
    if (std::strcmp(text, word) == 0) return true;
  }
  return false;
}

// [+-]digits, and nothing else; the value must fit 32 bits.
bool IsInt32Text(const char *text) {
  const bool negative = *text == '-';
  const char *p = SkipSign(text);
  if (!IsDigit(*p)) return false;
  const int64_t limit = negative ? kIntMinMagnitude : kIntMax;
  int64_t magnitude = 0;
  for (; IsDigit(*p); ++p) {
    magnitude = magnitude * kDecimalBase + (*p - '0');
    if (magnitude > limit) return false;
  }
  return *p == '\0';
}

// [+-](digits[.digits*] | .digits)([eE][+-]digits), and nothing else.
bool IsDecimalRealText(const char *text) {
  const char *p = SkipSign(text);
  const char *whole_end = SkipDigits(p);
  bool has_digits = whole_end != p;
  p = whole_end;
  if (*p == '.') {
    const char *fraction_end = SkipDigits(p + 1);
    has_digits = has_digits || fraction_end != p + 1;
    p = fraction_end;
  }
  if (!has_digits) return false;
  if (*p == 'e' || *p == 'E') {
    const char *exponent = SkipSign(p + 1);
    const char *exponent_end = SkipDigits(exponent);
    if (exponent_end == exponent) return false;
    p = exponent_end;
  }
  return *p == '\0';
}

}  // namespace

extern "C" {

int32_t get_str_type(const char *text, int32_t /*flags*/) noexcept {
  if (text == nullptr) return STR_NOT_NUMBER;
  if (IsInt32Text(text)) return STR_INTEGER;
  if (IsDecimalRealText(text) || IsNonFiniteWord(text)) return STR_REAL;
  return STR_NOT_NUMBER;
}

// Casting a double outside the int32 range is undefined, so the range is
// settled on the rounded value before any cast.
int32_t double_to_int(double value) noexcept {
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(rounded);
}

}  // extern "C"
