#include "core/services/number_format.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace scada {
namespace {

struct Case {
  double value;
  const char* pattern;
  const char* expected;
};

TEST(FormatDoubleWithPatternTest, RoundsCorrectlyAndDropsTrailingZeros) {
  const Case kCases[] = {
      // The decimals are what follows the first "."; leading "#" are skipped.
      {123.456, "0.##", "123.46"},
      {123.456, "##0.00", "123.46"},
      {123.456, "#.#", "123.5"},
      {123.456, "0", "123"},
      {123.456, "", "123"},
      {123.456, "0.0.0", "123.456"},
      {1.5, "0.####", "1.5"},
      {2.0, "0.##", "2"},
      {0.0, "0.##", "0"},
      {-0.0, "0.##", "0"},
      {-1.234, "0.##", "-1.23"},
      {0.25, "0.#", "0.2"},
      // Decimal texts whose doubles lie just below the half-way point: a
      // formatter that adds 0.005 before cutting gets these wrong.
      {2.675, "0.##", "2.67"},
      {1.005, "0.##", "1"},
      {0.045, "0.##", "0.04"},
      {9.995, "0.##", "9.99"},
      // And just above it.
      {9.9951, "0.##", "10"},
      {0.00005, "0.####", "0.0001"},
      // Exact binary ties round to even.
      {0.125, "0.##", "0.12"},
      {0.375, "0.##", "0.38"},
      {2.5, "0", "2"},
      {3.5, "0", "4"},
      // Leading zeros of the fraction are kept.
      {0.0012, "0.####", "0.0012"},
      {-0.05, "0.##", "-0.05"},
      {5e-324, "0.###", "0"},
      {1e20, "0.##", "100000000000000000000"},
      {123456789.123456789, "0.######", "123456789.123457"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(FormatDoubleWithPattern(c.value, c.pattern), c.expected)
        << c.value << " with \"" << c.pattern << "\"";
  }
}

// The C library's "%.*f" is exact (glibc rounds the binary value to nearest,
// ties to even); with trailing fraction zeros dropped it is what the pattern
// asks for. Only a negative zero differs, and it is not drawn below.
std::string Reference(double value, int decimals) {
  std::vector<char> buffer(400 + decimals);
  std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
  std::string text = buffer.data();
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string PatternWithDecimals(int decimals) {
  return decimals == 0 ? "0" : "0." + std::string(decimals, '#');
}

TEST(FormatDoubleWithPatternTest, MatchesExactRoundingOnBoundaries) {
  std::mt19937_64 random(20261212);
  std::uniform_int_distribution<int> exponent(-12, 18);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int decimals = 0; decimals <= 8; ++decimals) {
    const std::string pattern = PatternWithDecimals(decimals);
    const double step = std::pow(10.0, -decimals);
    for (int i = 0; i < 400; ++i) {
      // A half-way point of this many decimals, and the doubles on either
      // side of it: where a formatter that rounds twice, or adds half a
      // unit before cutting, goes wrong.
      double unit = std::floor(mantissa(random) * 1e4);
      double halfway = (unit + 0.5) * step;
      double sign = (i % 2) ? -1.0 : 1.0;
      for (double value : {halfway, std::nextafter(halfway, 0.0),
                           std::nextafter(halfway, INFINITY)}) {
        value *= sign;
        ASSERT_EQ(FormatDoubleWithPattern(value, pattern),
                  Reference(value, decimals))
            << value << " with \"" << pattern << "\"";
      }
      // Values of any size.
      double any = sign * mantissa(random) * std::pow(10.0, exponent(random));
      ASSERT_EQ(FormatDoubleWithPattern(any, pattern), Reference(any, decimals))
          << any << " with \"" << pattern << "\"";
    }
  }
}

TEST(FormatDoubleWithPatternTest, WritesLongValuesInFull) {
  // Far more than the 64 characters of a fixed buffer.
  std::string text = FormatDoubleWithPattern(1e300, "0.##");
  ASSERT_EQ(text.size(), 301u);
  // The exact integer value of the double, not a rounded-off "1e300".
  EXPECT_EQ(text.substr(0, 20), "10000000000000000525");

  std::string max =
      FormatDoubleWithPattern(-std::numeric_limits<double>::max(), "0.#");
  EXPECT_EQ(max.size(), 310u);
  EXPECT_EQ(max.substr(0, 6), "-17976");

  // Far past the fixed buffer on both sides of the point.
  for (double value : {std::numeric_limits<double>::max(), 1e300, 5e-324,
                       std::numeric_limits<double>::min(), -1.25e-30}) {
    for (int decimals : {0, 2, 40, 330, 1074}) {
      EXPECT_EQ(FormatDoubleWithPattern(value, PatternWithDecimals(decimals)),
                Reference(value, decimals))
          << value << " with " << decimals << " decimals";
    }
  }

  std::string tiny =
      FormatDoubleWithPattern(1.25e-30, "0." + std::string(40, '#'));
  EXPECT_EQ(tiny, "0." + std::string(29, '0') + "125");
}

TEST(FormatDoubleWithPatternTest, NonFiniteValuesUseTheNumberText) {
  EXPECT_EQ(FormatDoubleWithPattern(std::nan(""), "0.##"), "NaN");
  EXPECT_EQ(FormatDoubleWithPattern(INFINITY, "0.##"), "Infinity");
  EXPECT_EQ(FormatDoubleWithPattern(-INFINITY, "0"), "-Infinity");
}

}  // namespace
}  // namespace scada
