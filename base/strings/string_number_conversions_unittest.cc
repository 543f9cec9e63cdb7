/*
 * Tests the conversions mostly through tables of input, expected success and expected stored
 * value, because the parsers store something even when they fail. Further tests use exactly sized
 * heap blocks to expose reads past a piece, and compare random input with independently derived
 * results. The floating-point table also tracks errno.
 */
#include "base/strings/string_number_conversions.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>

#include <limits>
#include <memory>
#include <random>
#include <string>

namespace base {
namespace {

TEST(StringNumberConversionsTest, IntegersToText) {
  EXPECT_EQ("0", IntToString(0));
  // The minimum has a magnitude of 2147483648, one more than int can hold.
  EXPECT_EQ("-2147483648", IntToString(std::numeric_limits<int>::min()));
  EXPECT_EQ("2147483647", IntToString(std::numeric_limits<int>::max()));
  EXPECT_EQ("4294967295", UintToString(4294967295u));
  EXPECT_EQ("-9223372036854775808",
            Int64ToString(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("18446744073709551615",
            Uint64ToString(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(u"-1", Int64ToString16(-1));
  EXPECT_EQ(u"-9223372036854775808",
            Int64ToString16(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ("-5", NumberToString(-5L));
  EXPECT_EQ(".5", NumberToString(0.5));
}

TEST(StringNumberConversionsTest, HexEncode) {
  const uint8_t bytes[] = {0x0A, 0xFF, 0x00, 0x9C};
  EXPECT_EQ("0AFF", HexEncode(bytes, 2));
  EXPECT_EQ("0AFF009C", HexEncode(std::span<const uint8_t>(bytes)));
  // With size 0 the null pointer is not read.
  EXPECT_EQ("", HexEncode(nullptr, 0));
}

// Each parser case: input, expected success, expected stored value.
template <typename T>
struct ParseCase {
  // A std::string, so that rows with an embedded NUL keep their full length.
  std::string input;
  bool ok;
  T value;
};

// Leading whitespace fails but the digits are still stored, both int limits are accepted while one
// step beyond is clamped, and a bad character, trailing space included, leaves the digits before
// it. The NUL row splits its literal because "\02" would be read as one octal escape.
TEST(StringNumberConversionsTest, StringToInt) {
  const ParseCase<int> cases[] = {
      {"42", true, 42},
      {" 42", false, 42},
      {"42 ", false, 42},
      {"\t\n42", false, 42},
      {"+7", true, 7},
      {"-7", true, -7},
      {"007", true, 7},
      {"-2147483648", true, std::numeric_limits<int>::min()},
      {"2147483647", true, std::numeric_limits<int>::max()},
      {"2147483648", false, std::numeric_limits<int>::max()},
      {"99999999999", false, std::numeric_limits<int>::max()},
      {"-2147483649", false, std::numeric_limits<int>::min()},
      {"12a", false, 12},
      {"a12", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {"1.5", false, 1},
      {std::string("1\0"
                   "2",
                   3),
       false, 1},
  };
  for (const auto& c : cases) {
    // A value missing from the table, so a parser that returns without storing is noticed.
    int out = 12345;
    EXPECT_EQ(c.ok, StringToInt(c.input, &out)) << c.input;
    EXPECT_EQ(c.value, out) << c.input;
  }
}

// The minus sign fails for unsigned types even in "-0", and stores 0 rather than a wrapped value.
TEST(StringNumberConversionsTest, StringToUnsigned) {
  const ParseCase<unsigned> cases[] = {
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 4294967295u},
      {"-0", false, 0},
      {"-1", false, 0},
      {"+3", true, 3},
      {" 3", false, 3},
  };
  for (const auto& c : cases) {
    unsigned out = 12345;
    EXPECT_EQ(c.ok, StringToUint(c.input, &out)) << c.input;
    EXPECT_EQ(c.value, out) << c.input;
  }
  // 184467440737095516150 is ten times the maximum: after 20 digits the value equals the maximum,
  // and the 21st trips the bound.
  const ParseCase<uint64_t> cases64[] = {
      {"18446744073709551615", true, 18446744073709551615ull},
      {"18446744073709551616", false, 18446744073709551615ull},
      {"184467440737095516150", false, 18446744073709551615ull},
      {"-5", false, 0},
      {"12x", false, 12},
  };
  for (const auto& c : cases64) {
    uint64_t out = 12345;
    EXPECT_EQ(c.ok, StringToUint64(c.input, &out)) << c.input;
    EXPECT_EQ(c.value, out) << c.input;
  }
  int64_t out64;
  EXPECT_TRUE(StringToInt64("-9223372036854775808", &out64));
  EXPECT_EQ(std::numeric_limits<int64_t>::min(), out64);
  EXPECT_FALSE(StringToInt64("9223372036854775808", &out64));
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), out64);
}

// The prefix is dropped only if something follows it, so "0x" fails on its x with 0 stored, while
// "0x 1" drops the prefix and fails on the space. The int range still holds: 0x80000000 clamps,
// and -0x80000000 is exactly the minimum.
TEST(StringNumberConversionsTest, HexStringToInt) {
  const ParseCase<int> cases[] = {
      {"0x1F", true, 31},
      {"0X1f", true, 31},
      {"1f", true, 31},
      {"0x", false, 0},
      {"0", true, 0},
      {"-0x10", true, -16},
      {"+0x10", true, 16},
      {"0x7FFFFFFF", true, 0x7FFFFFFF},
      {"0x80000000", false, 0x7FFFFFFF},
      {"-0x80000000", true, std::numeric_limits<int>::min()},
      {"-0x80000001", false, std::numeric_limits<int>::min()},
      {"0x1g", false, 1},
      {" 0x10", false, 16},
      {"0x 1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    int out = 12345;
    EXPECT_EQ(c.ok, HexStringToInt(c.input, &out)) << c.input;
    EXPECT_EQ(c.value, out) << c.input;
  }
}

TEST(StringNumberConversionsTest, ParsersReadOnlyTheirPiece) {
  int out = 0;
  // The piece covers "123" of a longer text, so reading on would give 123456.
  EXPECT_TRUE(StringToInt(StringPiece("123456", 3), &out));
  EXPECT_EQ(123, out);
  double d = 0;
  // Here the cut falls before the exponent: reading on would give 150000.
  EXPECT_TRUE(StringToDouble(StringPiece("1.5e5", 3), &d));
  EXPECT_EQ(1.5, d);
  // Exactly sized, unterminated heap blocks (checked by the sanitizer
  // build).
  auto digits = std::make_unique<char[]>(2);
  memcpy(digits.get(), "77", 2);
  EXPECT_TRUE(StringToInt(StringPiece(digits.get(), 2), &out));
  EXPECT_EQ(77, out);
  auto number = std::make_unique<char[]>(4);
  memcpy(number.get(), "2e-3", 4);
  EXPECT_TRUE(StringToDouble(StringPiece(number.get(), 4), &d));
  EXPECT_EQ(0.002, d);
  memcpy(number.get(), "1e+9", 4);
  // "1e+" is 1 followed by an unused "e+", not 1e+9.
  EXPECT_FALSE(StringToDouble(StringPiece(number.get(), 3), &d));
  // The value before the unused tail is stored despite the failure.
  EXPECT_EQ(1, d);
}

// Random number-like texts in exactly sized heap blocks: no parser reads
// past its piece (the sanitizer build sees any over-read), and a text that
// parses cleanly prints back as its canonical form.
TEST(StringNumberConversionsTest, RandomTextsStayInsideTheirPiece) {
  const char kAlphabet[] = "0123456789+-.eExX aF\t\xFF";
  // The fixed seed makes every run generate the same texts.
  std::mt19937 rng(4242);
  for (int round = 0; round < 20000; ++round) {
    const size_t n = rng() % 24;
    auto block = std::make_unique<char[]>(n);
    for (size_t i = 0; i < n; ++i)
      block[i] = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    const StringPiece text(block.get(), n);
    const std::string copy(block.get(), n);

    int i32 = 0;
    int64_t i64 = 0;
    unsigned u32 = 0;
    uint64_t u64 = 0;
    size_t size = 0;
    int hex = 0;
    double d = 0;
    // These results go unchecked; the calls matter for what they read.
    StringToInt(text, &i32);
    StringToUint(text, &u32);
    StringToSizeT(text, &size);
    HexStringToInt(text, &hex);
    StringToDouble(text, &d);
    if (StringToInt64(text, &i64)) {
      // Canonical form: no '+', no leading zeros, "-0" is "0".
      std::string digits = copy;
      bool negative = false;
      if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        digits.erase(0, 1);
      }
      // Keeps one digit when all are zeros: for "000" the search gives npos, so size - 1 = 2
      // characters go and "0" remains. For "007" the first nonzero is at 2, leaving "7".
      digits.erase(0, std::min(digits.find_first_not_of('0'),
                               digits.size() - 1));
      if (negative && digits != "0") digits.insert(0, "-");
      ASSERT_EQ(digits, Int64ToString(i64)) << copy;
    }
    if (StringToUint64(text, &u64)) {
      ASSERT_NE(copy[0], '-') << copy;
      // std::stoull serves as an independent reference; it would accept a minus sign, which the
      // check above rules out.
      ASSERT_EQ(u64, std::stoull(copy)) << copy;
    }
  }
}

// Overflow and underflow fail with ERANGE yet store infinity, 0 or the subnormal. The smallest
// normal double, 2.2250738585072014e-308, still succeeds.
TEST(StringNumberConversionsTest, StringToDouble) {
  struct Case {
    std::string input;
    bool ok;
    double value;
    int error;  // errno after the call (0: as before, see below)
  } cases[] = {
      {"1.5", true, 1.5, 0},
      {"-1.5", true, -1.5, 0},
      {"+1.5", true, 1.5, 0},
      {".5", true, 0.5, 0},
      {"5.", true, 5, 0},
      {"1e3", true, 1000, 0},
      {"1E-3", true, 0.001, 0},
      {"0.1", true, 0.1, 0},
      {" 1.5", false, 1.5, 0},
      {"1.5 ", false, 1.5, 0},
      {"", false, 0, 0},
      {"abc", false, 0, 0},
      {"1e", false, 1, 0},
      {"0x10", false, 0, 0},
      {"1,5", false, 1, 0},
      {std::string("1\0"
                   "5",
                   3),
       false, 1, 0},
      {"INFINITY", true, HUGE_VAL, 0},
      {"-inf", true, -HUGE_VAL, 0},
      {"Infinit", false, HUGE_VAL, 0},
      {"1e400", false, HUGE_VAL, ERANGE},
      {"-1e400", false, -HUGE_VAL, ERANGE},
      {"1e-400", false, 0, ERANGE},
      {"5e-324", false, 4.9406564584124654e-324, ERANGE},
      {"2.2250738585072014e-308", true, 2.2250738585072014e-308, 0},
      {"1.7976931348623157e308", true, 1.7976931348623157e308, 0},
      {"0e999999999999", true, 0, 0},
      {"1e-99999999999999999999", false, 0, ERANGE},
  };
  for (const auto& c : cases) {
    double out = 12345;
    // A marker errno: rows with error 0 must leave 77 behind, whether they parse or fail.
    errno = 77;
    EXPECT_EQ(c.ok, StringToDouble(c.input, &out)) << c.input;
    EXPECT_EQ(c.value, out) << c.input;
    EXPECT_EQ(c.error ? c.error : 77, errno) << c.input;
  }
  double out;
  EXPECT_TRUE(StringToDouble("NaN", &out));
  // NaN equals nothing, itself included, so the table's EXPECT_EQ could not check it.
  EXPECT_TRUE(isnan(out));
  EXPECT_TRUE(StringToDouble("-0", &out));
  // -0 == 0 holds, so the sign bit has to tell them apart.
  EXPECT_TRUE(signbit(out));
}

}  // namespace
}  // namespace base
