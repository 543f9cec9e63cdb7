/*
 * Checks the text helpers with small tables and single calls, for narrow and UTF-16 input. Output
 * buffers are filled with junk before many of the calls, so a result that was never written, or a
 * write beyond the limit, shows up. Bytes and code units outside ASCII appear throughout to prove
 * that only A-Z and a-z fold.
 */
#include "base/strings/string_util.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace base {
namespace {

TEST(StringUtilTest, CompareCaseInsensitiveASCII) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"SQLite", "sqlite", 0},
      {"abc", "ABD", -1},
      {"ab", "AB ", -1},
      {"b", "A", 1},
      {"", "", 0},
      {"a", "", 1},
      // Bytes above 0x7F order before ASCII and are not folded.
      {"\xE0", "a", -1},
      {"\xC0", "\xE0", -1},
      {"[", "a", -1},  // '[' (0x5B) compares as itself, not folded.
  };
  // Each row also runs with its arguments swapped, so the order must be antisymmetric: "\xE0"
  // against "a" is -32 against 97 and gives -1, and the swap gives 1.
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, CompareCaseInsensitiveASCII(c.a, c.b))
        << c.a << " vs " << c.b;
    EXPECT_EQ(-c.expected, CompareCaseInsensitiveASCII(c.b, c.a));
  }
  EXPECT_EQ(0, CompareCaseInsensitiveASCII(StringPiece16(u"AbC"), u"aBc"));
}

TEST(StringUtilTest, EqualsCaseInsensitiveASCII) {
  EXPECT_TRUE(EqualsCaseInsensitiveASCII("GigaBASE", "gigabase"));
  EXPECT_FALSE(EqualsCaseInsensitiveASCII("a", "a "));
  // Cyrillic capital and small A in 1251 are different characters here.
  EXPECT_FALSE(EqualsCaseInsensitiveASCII("\xC0", "\xE0"));
  EXPECT_FALSE(EqualsCaseInsensitiveASCII(StringPiece16(u"\u0410"), u"\u0430"));
  EXPECT_TRUE(EqualsCaseInsensitiveASCII("", ""));
}

TEST(StringUtilTest, StartsWithAndEndsWith) {
  EXPECT_FALSE(StartsWith("Pipe", "pi", CompareCase::SENSITIVE));
  EXPECT_TRUE(StartsWith("Pipe", "pi", CompareCase::INSENSITIVE_ASCII));
  // The text would match if case were ignored, so the false comes from the undefined mode alone.
  EXPECT_FALSE(StartsWith("Pipe", "pi", static_cast<CompareCase>(2)));
  EXPECT_TRUE(StartsWith("Pipe", "", CompareCase::SENSITIVE));
  EXPECT_TRUE(StartsWith("", "", CompareCase::INSENSITIVE_ASCII));
  EXPECT_FALSE(StartsWith("Pi", "Pipe", CompareCase::SENSITIVE));
  EXPECT_TRUE(
      StartsWith(StringPiece16(u"--switch"), u"--", CompareCase::SENSITIVE));
  EXPECT_TRUE(StartsWith(StringPiece16(u"COM1"), u"com",
                         CompareCase::INSENSITIVE_ASCII));
  EXPECT_TRUE(EndsWith("file.JSON", ".json", CompareCase::INSENSITIVE_ASCII));
  EXPECT_FALSE(EndsWith("file.JSON", ".json", CompareCase::SENSITIVE));
  // The search text is longer than the string, so it is refused on length even though their last
  // letters agree.
  EXPECT_FALSE(EndsWith("n", "json", CompareCase::SENSITIVE));
}

TEST(StringUtilTest, ToLowerASCIIFoldsOnlyLetters) {
  EXPECT_EQ("ns=7;s=a", ToLowerASCII("NS=7;S=A"));
  // '@' and '[' are the neighbours of A-Z, and '`' and '{' those of a-z, so a range bound that is
  // off by one would change this text.
  EXPECT_EQ("09@[`{\x80\xC0\xFF", ToLowerASCII("09@[`{\x80\xC0\xFF"));
  EXPECT_EQ(u"ab\u0410", ToLowerASCII(StringPiece16(u"AB\u0410")));
  EXPECT_EQ("ABC1", ToUpperASCII("abC1"));
}

TEST(StringUtilTest, TrimWhitespace) {
  // The blank between x and y must survive in every row, as trimming works only from the ends.
  const string16 text(u" \tx y \u3000");
  struct Case {
    TrimPositions positions;
    const char16* expected;
    TrimPositions result;
  } cases[] = {
      {TRIM_ALL, u"x y", TRIM_ALL},
      {TRIM_LEADING, u"x y \u3000", TRIM_LEADING},
      {TRIM_TRAILING, u" \tx y", TRIM_TRAILING},
      {TRIM_NONE, u" \tx y \u3000", TRIM_NONE},
  };
  for (const auto& c : cases) {
    string16 out(u"garbage");
    EXPECT_EQ(c.result, TrimWhitespace(text, c.positions, &out));
    EXPECT_EQ(c.expected, out);
  }

  string16 out(u"garbage");
  // All whitespace: empty output, the requested bits back.
  EXPECT_EQ(TRIM_LEADING, TrimWhitespace(u"\u2028 \u00A0", TRIM_LEADING, &out));
  EXPECT_EQ(u"", out);
  EXPECT_EQ(TRIM_ALL, TrimWhitespace(u"  ", TRIM_ALL, &out));
  // An empty input reports TRIM_NONE, unlike the all-blank input above, because there was nothing
  // to remove.
  EXPECT_EQ(TRIM_NONE, TrimWhitespace(u"", TRIM_ALL, &out));
  EXPECT_EQ(u"", out);
  EXPECT_EQ(TRIM_NONE, TrimWhitespace(u"x y", TRIM_ALL, &out));
  EXPECT_EQ(u"x y", out);

  // Every one of the 25 code points is whitespace; U+200B is not.
  string16 all(kWhitespaceUTF16);
  EXPECT_EQ(25u, all.size());
  EXPECT_EQ(TRIM_ALL, TrimWhitespace(all + u"q" + all, TRIM_ALL, &out));
  EXPECT_EQ(u"q", out);
  EXPECT_EQ(TRIM_NONE, TrimWhitespace(u"\u200Bq", TRIM_ALL, &out));

  // The output may be the input.
  string16 same(u"  z ");
  // Works because the trimmed text is built as a separate string before it is assigned to the
  // output.
  TrimWhitespace(same, TRIM_ALL, &same);
  EXPECT_EQ(u"z", same);
}

TEST(StringUtilTest, TrimWhitespaceASCII) {
  // Two arguments select the overload that returns a piece; the views stay valid because they
  // point into literals.
  EXPECT_EQ("a b", TrimWhitespaceASCII(" \r\na b\t", TRIM_ALL));
  EXPECT_EQ("a b\t", TrimWhitespaceASCII(" a b\t", TRIM_LEADING));
  EXPECT_EQ("", TrimWhitespaceASCII("  ", TRIM_ALL));
  EXPECT_EQ("", TrimWhitespaceASCII("", TRIM_ALL));
}

TEST(StringUtilTest, Strlcpy) {
  char buf[8];
  memset(buf, 'z', sizeof(buf));
  // The result is the source length, 6. Being no less than the size of 4, it tells the caller that
  // the copy was cut.
  EXPECT_EQ(6u, strlcpy(buf, "abcdef", 4));
  EXPECT_STREQ("abc", buf);
  EXPECT_EQ('z', buf[4]);  // Nothing written past the given size.
  // An exact fit: six characters and the terminator fill all 7 bytes, and 6 < 7 means nothing was
  // cut.
  EXPECT_EQ(6u, strlcpy(buf, "abcdef", 7));
  EXPECT_STREQ("abcdef", buf);
  memset(buf, 'z', sizeof(buf));
  // With size 0 there is no room even for a terminator, so the buffer stays untouched but the
  // length is still returned.
  EXPECT_EQ(6u, strlcpy(buf, "abcdef", 0));
  EXPECT_EQ('z', buf[0]);
  EXPECT_EQ(0u, strlcpy(buf, "", 1));
  EXPECT_STREQ("", buf);
}

TEST(StringUtilTest, AppendModeCharacter) {
  string16 mode(u"rb");
  AppendModeCharacter(u'N', &mode);
  EXPECT_EQ(u"rbN", mode);
  mode = u"r,ccs=UTF-8";
  // The comma is at index 1, so the flag lands there and pushes the suffix along by one.
  AppendModeCharacter(u'N', &mode);
  EXPECT_EQ(u"rN,ccs=UTF-8", mode);
  std::string narrow("w");
  AppendModeCharacter('e', &narrow);
  EXPECT_EQ("we", narrow);
}

}  // namespace
}  // namespace base
