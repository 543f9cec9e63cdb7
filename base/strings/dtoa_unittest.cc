/*
 * Tests the conversions between doubles and text in both directions: compact formatting, digit
 * strings and reading back. Tables of cases fix the forms and the rounding, and a run over random
 * bit patterns ties the formatter to the reader. The reader sets errno on range trouble but does
 * not clear it, so the tests that check errno zero it before a call.
 */
#include "base/strings/dtoa.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>

namespace base {
namespace {

std::string GFmt(double x) {
  char buffer[kGFmtBufferSize];
  return g_fmt(buffer, x);
}

TEST(DtoaTest, GFmtCompactForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.5, ".5"},
      {-0.25, "-.25"},
      {100, "100"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {1e21, "1e+21"},
      {1e-5, "1e-05"},
      {1e-4, ".0001"},
      {0.001, ".001"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, ".30000000000000004"},
      {1234567, "1234567"},
      {12345678901, "12345678901"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  // The form depends on the digit count: 100000 has one digit and a point position of 6, still
  // within 1 + 5, while 1000000 reaches 7 and turns exponential. 1234567 has seven digits, so it
  // stays plain.
  for (const auto& c : cases) EXPECT_EQ(c.text, GFmt(c.value)) << c.text;
  // The longest text fits the documented buffer.
  EXPECT_LT(GFmt(-1.2345678901234567e-300).size(), kGFmtBufferSize);
}

TEST(DtoaTest, ShortestTextReadsBackExactly) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) {
    // Raw bits spread the values over the whole exponent range and both signs; uniformly drawn
    // numbers would crowd near the largest exponents.
    uint64_t bits = rng();
    double x;
    memcpy(&x, &bits, sizeof(x));
    // The text NaN carries no payload, so the original bits could not come back.
    if (isnan(x)) continue;
    std::string text = GFmt(x);
    char* end = nullptr;
    double back = dtoa_strtod(text.c_str(), &end);
    ASSERT_EQ(text.c_str() + text.size(), end) << text;
    // Comparing bytes also tells -0 from 0, which == would treat as equal.
    ASSERT_EQ(0, memcmp(&x, &back, sizeof(x))) << text;
  }
}

struct DtoaResult {
  std::string digits;
  int decpt;
  int sign;
};

DtoaResult RunDtoa(double d, int mode, int ndigits) {
  DtoaResult r;
  char* end = nullptr;
  char* s = dtoa(d, mode, ndigits, &r.decpt, &r.sign, &end);
  r.digits = s;
  EXPECT_EQ(s + r.digits.size(), end);
  // The digits were copied into the result above, so the heap string can be handed back here.
  freedtoa(s);
  return r;
}

TEST(DtoaTest, DigitStrings) {
  struct Case {
    double value;
    int mode, ndigits;
    const char* digits;
    int decpt, sign;
  } cases[] = {
      {0, 0, 0, "0", 1, 0},
      {-0.0, 0, 0, "0", 1, 1},
      {1.5, 0, 0, "15", 1, 0},
      {-0.001, 0, 0, "1", -2, 1},
      {1e21, 0, 0, "1", 22, 0},
      {std::numeric_limits<double>::infinity(), 0, 0, "Infinity", 9999, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, "NaN", 9999, 0},
      // Mode 3: rounded to ndigits after the point, trailing zeros gone.
      {1234.5678, 3, 2, "123457", 4, 0},
      {1.5, 3, 3, "15", 1, 0},
      {-2.5, 3, 0, "2", 1, 1},  // an exact half rounds to even
      {3.5, 3, 0, "4", 1, 0},
      {0.125, 3, 2, "12", 0, 0},   // 0.125 is exact: to even
      {0.0005, 3, 3, "1", -2, 0},  // the double lies above the half
      {0.0004, 3, 3, "", -3, 0},   // rounds to nothing
      {9.996, 3, 2, "1", 2, 0},    // carries into a new digit
      // The double nearest 0.1, to 20 places and in full.
      {0.1, 3, 20, "10000000000000000555", 0, 0},
      {0.1, 3, 2000, "1000000000000000055511151231257827021181583404541015625",
       0, 0},
      {1245.4, 3, -1, "125", 4, 0},
      {1245.4, 3, -2, "12", 4, 0},
      {1e300, 3, -299, "1", 301, 0},
      {0, 3, 2, "0", 1, 0},
      {5e-324, 3, 5, "", -5, 0},
  };
  for (const auto& c : cases) {
    // Negative ndigits rounds before the point: 1245.4 at -1 leaves 5.4 over, more than half of
    // ten, so 124 becomes 125; at -2 the 45.4 left over is under half of a hundred and 12 stays.
    DtoaResult r = RunDtoa(c.value, c.mode, c.ndigits);
    EXPECT_EQ(c.digits, r.digits) << c.value << " mode " << c.mode;
    EXPECT_EQ(c.decpt, r.decpt) << c.value << " mode " << c.mode;
    EXPECT_EQ(c.sign, r.sign) << c.value << " mode " << c.mode;
  }
}

TEST(DtoaTest, StrtodGrammar) {
  struct Case {
    const char* text;
    double value;
    size_t used;
  } cases[] = {
      {"1.5", 1.5, 3},
      {" \t\n\v\f\r-2", -2, 8},
      {"+", 0, 0},
      {"-", 0, 0},
      {"+x", 0, 0},
      {"", 0, 0},
      {".", 0, 0},
      {"-.e1", 0, 0},
      {"1e", 1, 1},
      {"1e+", 1, 1},
      {"1e+2x", 100, 4},
      {"12.5.3", 12.5, 4},
      {"0x1p3", 0, 1},
      {"inFINity", HUGE_VAL, 8},
      {"infinit", HUGE_VAL, 3},
      {"-INF", -HUGE_VAL, 4},
      {"1,5", 1, 1},
      {"00012", 12, 5},
      {"123456789012345678901234567890", 1.2345678901234568e29, 30},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    errno = 0;
    double v = dtoa_strtod(c.text, &end);
    EXPECT_EQ(c.value, v) << c.text;
    // The count pins the grammar: 1e+ uses one character because its exponent has no digits, and
    // infinit falls back to inf, three characters.
    EXPECT_EQ(c.text + c.used, end) << c.text;
    EXPECT_EQ(0, errno) << c.text;
  }

  // NaN, with and without a payload; a broken payload is not used.
  char* end = nullptr;
  const char* nan_texts[] = {"nan", "NaN(1f)", "nan()", "-nan"};
  for (const char* t : nan_texts) {
    EXPECT_TRUE(isnan(dtoa_strtod(t, &end))) << t;
    EXPECT_EQ(t + strlen(t), end) << t;
  }
  const char* broken = "nan(1z)";
  EXPECT_TRUE(isnan(dtoa_strtod(broken, &end)));
  // The hex scan stops at z instead of a closing parenthesis, so only the word itself counts as
  // used.
  EXPECT_EQ(broken + 3, end);
}

TEST(DtoaTest, StrtodRangeErrors) {
  struct Case {
    const char* text;
    double value;
    bool range_error;
  } cases[] = {
      {"1e400", HUGE_VAL, true},
      {"-1e400", -HUGE_VAL, true},
      {"1e-400", 0, true},
      {"5e-324", 4.9406564584124654e-324, true},
      {"2.2250738585072009e-308", 2.2250738585072009e-308, true},
      {"2.2250738585072014e-308", 2.2250738585072014e-308, false},
      {"1.7976931348623157e308", 1.7976931348623157e308, false},
      {"1.7976931348623159e308", HUGE_VAL, true},
      {"123.4e307", HUGE_VAL, true},
      {"0.00001e-320", 0, true},
      {"0e-999", 0, false},
      {"0.000e99999", 0, false},
  };
  for (const auto& c : cases) {
    errno = 0;
    char* end = nullptr;
    // Outside the double range, decimal position plus exponent decides: 123.4e307 gives 3 + 307
    // and becomes infinity, 0.00001e-320 gives -4 - 320 and becomes zero.
    EXPECT_EQ(c.value, dtoa_strtod(c.text, &end)) << c.text;
    // A zero with a wild exponent is exact and no error, while a subnormal such as 5e-324 sets
    // ERANGE though its value is returned.
    EXPECT_EQ(c.range_error ? ERANGE : 0, errno) << c.text;
    EXPECT_EQ(c.text + strlen(c.text), end) << c.text;
  }
  errno = 0;
  // The underflowed result is -0, which equals 0, so only signbit shows that the sign was kept.
  EXPECT_TRUE(signbit(dtoa_strtod("-1e-400", nullptr)));
  EXPECT_EQ(ERANGE, errno);
}

}  // namespace
}  // namespace base
