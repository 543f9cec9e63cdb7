/*
 * Checks the conversions in both directions, mostly at the edges: range limits, switches between
 * plain and exponent form, embedded nulls, empty input and text left over after a number. The
 * integer parsing cases run one text through three widths and compare the flag and the stored
 * value separately, since a failed parse also stores something. Expected texts are written out as
 * literals, except where a float's widened form is compared with the double overload.
 */
#include "common/format.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace {

// The 8-bit values also show that these character-sized types print as numbers, not as single
// characters.
TEST(ToStringTest, Integers) {
  EXPECT_EQ(ToString(int8_t{-128}), "-128");
  EXPECT_EQ(ToString(uint8_t{255}), "255");
  EXPECT_EQ(ToString(int16_t{-32768}), "-32768");
  EXPECT_EQ(ToString(uint16_t{65535}), "65535");
  EXPECT_EQ(ToString(std::numeric_limits<int>::min()), "-2147483648");
  EXPECT_EQ(ToString(4294967295u), "4294967295");
  EXPECT_EQ(ToString(std::numeric_limits<int64_t>::min()),
            "-9223372036854775808");
  EXPECT_EQ(ToString(std::numeric_limits<uint64_t>::max()),
            "18446744073709551615");
  EXPECT_EQ(ToString(true), "1");
  EXPECT_EQ(ToString(false), "0");
}

TEST(ToStringTest, ShortestDoubleForm) {
  struct {
    double value;
    const char* text;
  } cases[] = {
      {0.05, ".05"},
      {1e-5, "1e-05"},
      {1e21, "1e+21"},
      {123456789, "123456789"},
      {100000, "100000"},
      {1000000, "1e+06"},
      {0.5, ".5"},
      {-0.25, "-.25"},
      {0.1 + 0.2, ".30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToString(c.value), c.text) << c.value;
  // A float is widened first, so its binary value shows.
  EXPECT_EQ(ToString(0.5f), ".5");
  // 0.1f widens to about 0.100000001, not to the double 0.1, so ".1" would be the wrong
  // expectation; 0.5 is exact in both types.
  EXPECT_EQ(ToString(0.1f), ToString(static_cast<double>(0.1f)));
}

TEST(ToStringTest, TextsCopyNarrowAndConvertWideTo1251) {
  // A literal must not decay to the bool overload.
  EXPECT_EQ(ToString("abc"), "abc");
  // The explicit length keeps the null and the "b" after it; built from the bare literal, the
  // string would end at "a".
  EXPECT_EQ(ToString(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToString(base::StringPiece("xyz", 2)), "xy");
  // "Привет" in code page 1251; characters 1251 lacks become '?'.
  EXPECT_EQ(ToString(u"Привет"), "\xCF\xF0\xE8\xE2\xE5\xF2");
  EXPECT_EQ(ToString(base::string16(u"a\u4E2Db")), "a?b");
}

TEST(ToStringTest, BytesAsUppercaseHex) {
  const uint8_t bytes[] = {10, 255, 0};
  EXPECT_EQ(ToString(bytes, 2), "0AFF");
  EXPECT_EQ(ToString(bytes, 3), "0AFF00");
  // An empty sequence never reads its pointer.
  EXPECT_EQ(ToString(nullptr, 0), "");
}

TEST(ParseTest, UnsignedTypesFailOutsideTheirRange) {
  struct {
    const char* text;
    bool ok8;
    unsigned value8;
    bool ok16;
    unsigned value16;
    bool ok32;
    unsigned value32;
  } cases[] = {
      {"0", true, 0, true, 0, true, 0},
      {"255", true, 255, true, 255, true, 255},
      {"256", false, 255, true, 256, true, 256},
      {"65536", false, 255, false, 65535, true, 65536},
      {"4294967295", false, 255, false, 65535, true, 4294967295u},
      {"4294967296", false, 255, false, 65535, false, 4294967295u},
      {"-1", false, 0, false, 0, false, 0},
      {"", false, 0, false, 0, false, 0},
      {"12x", false, 12, false, 12, false, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // 99 is no row's expected value, so a parse that failed without storing anything would show.
    uint8_t v8 = 99;
    uint16_t v16 = 99;
    unsigned v32 = 99;
    EXPECT_EQ(Parse(c.text, v8), c.ok8);
    EXPECT_EQ(v8, c.value8);
    EXPECT_EQ(Parse(c.text, v16), c.ok16);
    EXPECT_EQ(v16, c.value16);
    EXPECT_EQ(Parse(c.text, v32), c.ok32);
    EXPECT_EQ(v32, c.value32);
  }
}

TEST(ParseTest, DoubleMustTakeTheWholeText) {
  double value = 0;
  EXPECT_TRUE(Parse("-1.25e2", value));
  EXPECT_EQ(value, -125.0);
  EXPECT_TRUE(Parse(".5", value));
  EXPECT_EQ(value, 0.5);
  // These fail for different reasons: no digits, text left over, a leading space, no number at
  // all, and a value beyond the double range. What `value` holds after a failure is not checked.
  for (const char* bad : {"", "1.5x", " 1.5", "abc", "1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Parse(bad, value));
  }
  // Only the given piece is read.
  EXPECT_TRUE(Parse(base::StringPiece("42junk", 2), value));
  EXPECT_EQ(value, 42.0);
}

}  // namespace
