// value_text_test.cpp: number texts: what they read as, the forms reals are
// written in, and their independence from the process locale.
#include "model/value_text.h"

#include <cfloat>
#include <clocale>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "var.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

std::string Formatted(double value) {
  char buffer[VAR_TEXT_SIZE];
  FormatReal(value, buffer);
  return buffer;
}

// Switches the whole process to a locale with a decimal comma for one test.
class CommaLocale {
 public:
  // setlocale answers null for a name the system does not have. The two names are spellings of one
  // locale, so the first one accepted ends the loop; with neither installed, active_ stays false
  // and the process locale is unchanged.
  CommaLocale() {
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        active_ = true;
        break;
      }
    }
  }
  // Puts back the locale every C program starts in, so that tests run later in this process are
  // not affected.
  ~CommaLocale() { std::setlocale(LC_ALL, "C"); }
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

struct FormCase {
  double value;
  const char *text;
};

TEST(FormatRealTest, EightDecimalsWhereTheyReadBackMoreWhereNeeded) {
  const FormCase cases[] = {
      {12.5, "12.50000000"},
      {-0.25, "-0.25000000"},
      {2.00001, "2.00001000"},
      {3e9, "3000000000.00000000"},
      {kInfinity, "inf"},
      {-kInfinity, "-inf"},
      {3.14159265358979, "3.14159265358979"},
      {1.2345678e-05, "0.000012345678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1e245, "-1e+245"},  // eight decimals would pass 255 characters
      {1e-300, "1e-300"},   // so would the fixed form that reads back
      {DBL_MIN, "2.2250738585072014e-308"},
  };
  // Each row is checked both ways. For 0.1 + 0.2 the eight-decimal text "0.30000000" reads back as
  // a different double, so FormatReal goes on to the shortest fixed form.
  for (const FormCase &c : cases) {
    EXPECT_EQ(Formatted(c.value), c.text);
    EXPECT_EQ(RealOfText(c.text), c.value) << c.text;
  }
  // NaN equals nothing, itself included, so it cannot be a row of the table, whose read-back check
  // uses equality.
  EXPECT_EQ(Formatted(std::nan("")), "nan");
}

struct ReadCase {
  const char *text;
  double value;
};

TEST(RealOfTextTest, ReadsAsStrtodInTheCLocale) {
  // Out-of-range rows turn on the first nonzero digit's power of ten plus the exponent: the
  // thirty-digit row has 29 + 300 = 329, hence infinity, and "0.00001e-330" has -5 - 330 = -335,
  // hence zero.
  const ReadCase cases[] = {
      {"12.5", 12.5},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-1E3", -1000.0},
      {"4.9e-324", 4.9e-324},
      {"1e400", kInfinity},
      {"-1e400", -kInfinity},
      {"123456789012345678901234567890e300", kInfinity},
      {"1e-400", 0.0},
      {"0.00001e-330", 0.0},
      {"-inf", -kInfinity},
  };
  for (const ReadCase &c : cases) EXPECT_EQ(RealOfText(c.text), c.value) << c.text;
  // Negative zero compares equal to zero, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(RealOfText("-1e-400")));
  EXPECT_TRUE(std::isnan(RealOfText("nan")));
}

TEST(IntegerOfTextTest, ReadsSignedDecimalIntegers) {
  EXPECT_EQ(IntegerOfText("7"), 7);
  EXPECT_EQ(IntegerOfText("+7"), 7);
  // Written as a subtraction because 2147483648 does not fit an int, and the minus sign is applied
  // only after the literal.
  EXPECT_EQ(IntegerOfText("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(IntegerOfText("2147483647"), 2147483647);
  char buffer[VAR_TEXT_SIZE];
  FormatInteger(-2147483647 - 1, buffer);
  EXPECT_STREQ(buffer, "-2147483648");
}

TEST(ValueTextTest, TextsIgnoreALocaleWithADecimalComma) {
  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no de_DE locale installed";
  EXPECT_EQ(RealOfText("12.5"), 12.5);
  EXPECT_EQ(RealOfText("1.5e3"), 1500.0);
  EXPECT_EQ(Formatted(12.5), "12.50000000");
  EXPECT_EQ(Formatted(3.14159265358979), "3.14159265358979");
  char buffer[VAR_TEXT_SIZE];
  FormatInteger(1234567, buffer);
  EXPECT_STREQ(buffer, "1234567");
}

}  // namespace
