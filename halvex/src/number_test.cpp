/*
 * number_test.cpp: the number classifier and the real-to-integer conversion.
 */
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvex.h"

// Nothing thrown crosses the C interface.
static_assert(noexcept(get_str_type(nullptr, 0)));
static_assert(noexcept(double_to_int(0.0)));

namespace {

struct TypeCase {
  const char *text;
  int32_t expected;
};

const std::vector<TypeCase> kTypeCases = {
    // Integers: optional sign, decimal digits, within 32 bits.
    {"0", STR_INTEGER},
    {"42", STR_INTEGER},
    {"-7", STR_INTEGER},
    {"+7", STR_INTEGER},
    {"-0", STR_INTEGER},
    {"007", STR_INTEGER},
    {"2147483647", STR_INTEGER},
    {"-2147483648", STR_INTEGER},
    {"00000000000000000000042", STR_INTEGER},
    // Too large for 32 bits: still a number, as a real.
    {"2147483648", STR_REAL},
    {"-2147483649", STR_REAL},
    {"99999999999999999999999", STR_REAL},
    // Decimal reals.
    {"12.5", STR_REAL},
    {".5", STR_REAL},
    {"5.", STR_REAL},
    {"-.5", STR_REAL},
    {"+2.5", STR_REAL},
    {"1e300", STR_REAL},
    {"-2.5E-3", STR_REAL},
    {"1e+5", STR_REAL},
    {"4.0", STR_REAL},
    {"12.50000000", STR_REAL},
    {"1e999", STR_REAL},  // strtod reads it in full, as infinity
    // The non-finite forms printf writes.
    {"inf", STR_REAL},
    {"-inf", STR_REAL},
    {"nan", STR_REAL},
    {"-nan", STR_REAL},
    // Not numbers.
    {"", STR_NOT_NUMBER},
    {"abc", STR_NOT_NUMBER},
    {"-", STR_NOT_NUMBER},
    {"+", STR_NOT_NUMBER},
    {".", STR_NOT_NUMBER},
    {"-.", STR_NOT_NUMBER},
    {"e5", STR_NOT_NUMBER},
    {"1e", STR_NOT_NUMBER},
    {"1e+", STR_NOT_NUMBER},
    {"1.2.3", STR_NOT_NUMBER},
    {"--1", STR_NOT_NUMBER},
    {" 1", STR_NOT_NUMBER},
    {"1 ", STR_NOT_NUMBER},
    {"\t1", STR_NOT_NUMBER},
    {"1\n", STR_NOT_NUMBER},
    {"12abc", STR_NOT_NUMBER},
    {"12.5x", STR_NOT_NUMBER},
    {"1,5", STR_NOT_NUMBER},
    {"0x10", STR_NOT_NUMBER},
    {"0x1p3", STR_NOT_NUMBER},
    {"infinity", STR_NOT_NUMBER},
    {"INF", STR_NOT_NUMBER},
    {"NaN", STR_NOT_NUMBER},
    {"+inf", STR_NOT_NUMBER},
    {"nan(1)", STR_NOT_NUMBER},
};

TEST(GetStrTypeTest, ClassifiesTable) {
  for (const auto &c : kTypeCases) {
    EXPECT_EQ(get_str_type(c.text, 0), c.expected) << '"' << c.text << '"';
  }
}

// What callers do with the answer must read the whole text: atoi for an
// integer, strtod for a real (in the "C" locale the tests run in).
TEST(GetStrTypeTest, AnswersAgreeWithTheConversions) {
  for (const auto &c : kTypeCases) {
    const std::string text = c.text;
    if (c.expected == STR_INTEGER) {
      EXPECT_EQ(std::to_string(std::atoi(c.text)), std::to_string(std::stoll(text))) << text;
    } else if (c.expected == STR_REAL) {
      char *end = nullptr;
      std::strtod(c.text, &end);
      EXPECT_EQ(*end, '\0') << text;
    }
  }
}

TEST(GetStrTypeTest, NullTextIsNotANumber) { EXPECT_EQ(get_str_type(nullptr, 0), STR_NOT_NUMBER); }

// A value file must classify the same whatever locale the host runs in.
TEST(GetStrTypeTest, IgnoresTheProcessLocale) {
  const char *comma_locales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
  bool switched = false;
  for (const char *name : comma_locales) {
    if (std::setlocale(LC_NUMERIC, name) != nullptr) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(get_str_type("12.5", 0), STR_REAL);
  EXPECT_EQ(get_str_type("12,5", 0), STR_NOT_NUMBER);
  std::setlocale(LC_NUMERIC, "C");
}

struct ConversionCase {
  double value;
  int32_t expected;
};

TEST(DoubleToIntTest, RoundsHalvesAwayFromZeroAndSaturates) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const double kInfinity = std::numeric_limits<double>::infinity();
  const std::vector<ConversionCase> cases = {
      {0.0, 0},
      {-0.0, 0},
      {2.4, 2},
      {2.5, 3},
      {-2.5, -3},
      {-2.4, -2},
      {0.49999999999999994, 0},  // just below a half: no rounding up
      {1.9999999, 2},            // a real just below an integer gives it
      {2.000001, 2},
      {2147483646.5, kMax},
      {2147483647.0, kMax},
      {2147483647.4, kMax},
      {2147483647.5, kMax},
      {1e20, kMax},
      {kInfinity, kMax},
      {-2147483648.0, kMin},
      {-2147483648.4, kMin},
      {-2147483648.5, kMin},
      {-2147483647.5, kMin},
      {-1e20, kMin},
      {-kInfinity, kMin},
      {std::numeric_limits<double>::denorm_min(), 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(double_to_int(c.value), c.expected) << c.value;
  }
}

TEST(DoubleToIntTest, NanGivesZero) {
  EXPECT_EQ(double_to_int(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(double_to_int(-std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
