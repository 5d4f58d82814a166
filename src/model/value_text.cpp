// value_text.cpp: number texts in the one form the library uses.
//
// std::from_chars and std::to_chars are locale-independent by definition,
// and they round exactly as strtod and printf do, so a text that the cell
// wrote before keeps the same meaning. from_chars differs from strtod in
// two ways that matter here: it takes no leading '+', and on a magnitude out
// of range it answers an error instead of an infinity or a zero; both are
// settled here.
#include "model/value_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "var.h"

namespace {

constexpr int kFixedDecimals = 8;
constexpr int kSignificantDigits = 17;
constexpr int kDecimalBase = 10;
// Any decimal exponent beyond this lies far outside every double.
constexpr long kExponentBound = 100000;

const char *SkipPlus(const char *text) { return *text == '+' ? text + 1 : text; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a decimal text that from_chars found out of range lies above the
// largest double (true) or below the smallest (false). Such a text has a
// nonzero digit; the power of ten of that first digit and the exponent put
// it hundreds of decades away from 1 on one side or the other.
bool IsAboveRange(const char *text) {
  const char *p = text;
  while (IsDigit(*p)) ++p;
  const char *whole_end = p;
  long power = 0;
  bool found = false;
  for (const char *digit = text; digit < whole_end && !found; ++digit) {
    if (*digit != '0') {
      power = whole_end - digit - 1;
      found = true;
    }
  }
  if (*p == '.') {
    const char *fraction = ++p;
    for (; IsDigit(*p); ++p) {
      if (!found && *p != '0') {
        power = -(p - fraction + 1);
        found = true;
      }
    }
  }
  long exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    for (; IsDigit(*p); ++p) {
      if (exponent < kExponentBound) exponent = exponent * kDecimalBase + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return power + exponent > 0;
}

// Writes value into buffer with a terminator; false when it does not fit.
template <typename... Format>
bool WriteNumber(char *buffer, double value, Format... format) {
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + VAR_TEXT_SIZE - 1, value, format...);
  if (result.ec != std::errc()) return false;
  *result.ptr = '\0';
  return true;
}

}  // namespace

int32_t IntegerOfText(const char *text) {
  const char *digits = SkipPlus(text);
  int32_t value = 0;
  std::from_chars(digits, digits + strlen(digits), value);
  return value;
}

double RealOfText(const char *text) {
  const char *number = SkipPlus(text);
  double value = 0.0;
  const std::from_chars_result result = std::from_chars(number, number + strlen(number), value);
  if (result.ec != std::errc::result_out_of_range) return value;
  const bool negative = *number == '-';
  const double magnitude =
      IsAboveRange(negative ? number + 1 : number) ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -magnitude : magnitude;
}

size_t FormatInteger(int32_t value, char *buffer) {
  const std::to_chars_result result = std::to_chars(buffer, buffer + VAR_TEXT_SIZE - 1, value);
  *result.ptr = '\0';
  return static_cast<size_t>(result.ptr - buffer);
}

// The shortest fixed form has more than eight decimals whenever the form
// with eight does not read back: padding a shorter one to eight would.
void FormatReal(double value, char *buffer) {
  const bool fits = WriteNumber(buffer, value, std::chars_format::fixed, kFixedDecimals);
  if (fits && (!std::isfinite(value) || RealOfText(buffer) == value)) return;
  if (fits && WriteNumber(buffer, value, std::chars_format::fixed)) return;
  WriteNumber(buffer, value, std::chars_format::general, kSignificantDigits);
}
