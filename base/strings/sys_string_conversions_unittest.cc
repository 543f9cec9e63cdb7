/*
 * Tests the code page conversions in both directions. The 1251 table is checked against
 * hand-picked pairs, against itself by a full round trip, and against iconv as an outside source.
 * The remaining tests cover characters that 1251 lacks, agreement of the UTF-8 path with the
 * library converters, and the inputs that give an empty result.
 */
#include "base/strings/sys_string_conversions.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "base/strings/utf_string_conversions.h"

namespace base {
namespace {

TEST(SysStringConversionsTest, Cp1251Letters) {
  EXPECT_EQ("\xC0", SysWideToMultiByte(u"\u0410", kCodePage1251));
  EXPECT_EQ(u"\u0410", SysMultiByteToWide("\xC0", kCodePage1251));
  // "Привет, мир" and the letters outside the main block.
  const string16 text(
      u"\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440");
  const std::string bytes("\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0");
  EXPECT_EQ(bytes, SysWideToNativeMB(text));
  EXPECT_EQ(text, SysNativeMBToWide(bytes));
  struct Pair {
    uint8_t byte;
    char16 unit;
  } pairs[] = {{0xA8, 0x0401}, {0xB8, 0x0451}, {0xB9, 0x2116}, {0x88, 0x20AC},
               {0x80, 0x0402}, {0xFF, 0x044F}, {0xA5, 0x0490}, {0xB4, 0x0491},
               {0xA0, 0x00A0}, {0x98, 0x0098}};
  // The byte is streamed as an int so that a failure prints a number, not a raw character.
  for (const auto& p : pairs) {
    std::string b(1, static_cast<char>(p.byte));
    EXPECT_EQ(string16(1, p.unit), SysNativeMBToWide(b)) << int{p.byte};
    EXPECT_EQ(b, SysWideToNativeMB(string16(1, p.unit))) << int{p.byte};
  }
}

TEST(SysStringConversionsTest, EveryByteRoundTripsThrough1251) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  string16 wide = SysMultiByteToWide(all, kCodePage1251);
  ASSERT_EQ(256u, wide.size());
  // A round trip alone shows that the tables are inverse to each other, not that the characters
  // are the right ones; the iconv test covers that.
  EXPECT_EQ(all, SysWideToMultiByte(wide, kCodePage1251));
  // Distinct bytes give distinct characters.
  for (size_t i = 0; i < wide.size(); ++i)
    for (size_t j = i + 1; j < wide.size(); ++j)
      ASSERT_NE(wide[i], wide[j]) << i << " " << j;
}

TEST(SysStringConversionsTest, TableAgreesWithTheSystemCodePage) {
  // glibc's CP1251 converter as an independent reference; 0x98 has no
  // character there, and the test is skipped where the converter is absent.
  iconv_t cd = iconv_open("UTF-16LE", "CP1251");
  if (cd == reinterpret_cast<iconv_t>(-1))
    GTEST_SKIP() << "no CP1251 converter";
  for (int b = 0x80; b < 0x100; ++b) {
    if (b == 0x98) continue;
    // iconv advances the pointers and lowers the counts it is given, so they are set up afresh for
    // each byte.
    char in = static_cast<char>(b);
    char out[4];
    char* inp = &in;
    char* outp = out;
    size_t in_left = 1, out_left = sizeof(out);
    ASSERT_NE(static_cast<size_t>(-1),
              iconv(cd, &inp, &in_left, &outp, &out_left))
        << b;
    // UTF-16LE puts the low byte first: 0xC0 gives 10 04, read back as 0x0410. The unsigned casts
    // stop a byte of 0x80 or more from being sign-extended over the other half.
    char16 expected = static_cast<char16>(static_cast<uint8_t>(out[0]) |
                                          static_cast<uint8_t>(out[1]) << 8);
    EXPECT_EQ(string16(1, expected), SysNativeMBToWide(std::string(1, in)))
        << std::hex << b;
  }
  iconv_close(cd);
}

TEST(SysStringConversionsTest, MissingCharactersBecomeOneQuestionMarkEach) {
  struct Case {
    string16 wide;
    std::string narrow;
  } cases[] = {
      {u"\u00E9", "?"},  // Latin e acute: no best fit
      {u"a\u4E2Db", "a?b"},
      {{0xD83D, 0xDE00}, "?"},  // one code point, one '?'
      {{0xD800}, "?"},          // lone surrogate
      {{0xDC00, u'x', 0xD800}, "?x?"},
      {string16(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.narrow, SysWideToNativeMB(c.wide));
}

TEST(SysStringConversionsTest, Utf8PathMatchesTheLibraryConverters) {
  // Holds U+041F, a stray continuation byte, 'z' and the four-byte form of U+1F600, so valid and
  // ill-formed input are compared in one string.
  const std::string utf8("\xD0\x9F\x80z\xF0\x9F\x98\x80");
  EXPECT_EQ(UTF8ToUTF16(utf8), SysUTF8ToWide(utf8));
  EXPECT_EQ(UTF8ToUTF16(utf8), SysMultiByteToWide(utf8, kCodePageUtf8));
  const string16 wide({0x041F, 0xD800, u'z'});
  EXPECT_EQ(UTF16ToUTF8(wide), SysWideToUTF8(wide));
  // A literal expectation, so the test does not rest on comparing two calls of the same converter:
  // the lone 0xD800 must come out as EF BF BD, which is U+FFFD.
  EXPECT_EQ("\xD0\x9F\xEF\xBF\xBDz", SysWideToUTF8(wide));
}

TEST(SysStringConversionsTest, EmptyAndUnknownGiveEmpty) {
  for (uint32_t cp : {kCodePageAnsi, kCodePage1251, kCodePageUtf8}) {
    EXPECT_EQ(u"", SysMultiByteToWide("", cp));
    EXPECT_EQ("", SysWideToMultiByte(u"", cp));
  }
  EXPECT_EQ(u"", SysNativeMBToWide(""));
  EXPECT_EQ("", SysWideToNativeMB(u""));
  EXPECT_EQ(u"", SysUTF8ToWide(""));
  EXPECT_EQ("", SysWideToUTF8(u""));
  // The text is not empty here, so the result comes from the default case of the switch and not
  // from the early return.
  EXPECT_EQ(u"", SysMultiByteToWide("abc", 866));
  EXPECT_EQ("", SysWideToMultiByte(u"abc", 12345));
}

}  // namespace
}  // namespace base
