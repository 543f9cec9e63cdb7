#include "base/strings/utf_string_conversions.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "base/strings/utf_string_conversion_utils.h"

namespace base {
namespace {

constexpr char16 R = 0xFFFD;

TEST(UtfStringConversionsTest, Utf8ToUtf16) {
  struct Case {
    std::string utf8;
    string16 utf16;
  } cases[] = {
      {"", u""},
      {"plain ASCII", u"plain ASCII"},
      {"\xD0\x9F\xD1\x80", u"\u041F\u0440"},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
      {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xEF\xBF\xBF", u"\uFFFF"},
      {"\xEF\xB7\x90", u"\uFDD0"},
      {"\xF0\x9F\xBF\xBE", {0xD83F, 0xDFFE}},  // U+1FFFE, a noncharacter
      {std::string("a\0b", 3), string16(u"a\0b", 3)},
      // Lone bytes that cannot start a sequence.
      {"\x80", {R}},
      {"\xC0", {R}},
      {"\xC1", {R}},
      {"\xFF", {R}},
      {"\xF5\x80", {R, R}},
      // Truncated sequences: one replacement for the lead and its valid
      // followers; the breaking byte is read again.
      {"\xE2\x82", {R}},
      {"\xE2\x82"
       "A",
       {R, u'A'}},
      {"\xE2\x82\xE2\x82\xAC", {R, 0x20AC}},
      {"\xF0\x9F\x98", {R}},
      {"\xF0\x9F\x98"
       "x",
       {R, u'x'}},
      {"\xC2", {R}},
      {"\xC2\xC2\xA9", {R, 0x00A9}},
      // Overlong, surrogate and beyond-U+10FFFF forms stop at byte two.
      {"\xED\xA0\x80", {R, R, R}},
      {"\xC0\xAF", {R, R}},
      {"\xE0\x80\xAF", {R, R, R}},
      {"\xF0\x80\x80\xAF", {R, R, R, R}},
      {"\xF4\x90\x80\x80", {R, R, R, R}},
      {"\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
      {"a\x80"
       "b\xD0\x9F",
       {u'a', R, u'b', 0x041F}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.utf16, UTF8ToUTF16(c.utf8)) << testing::PrintToString(c.utf8);
    EXPECT_EQ(c.utf16, UTF8ToWide(c.utf8));
  }
}

TEST(UtfStringConversionsTest, Utf16ToUtf8) {
  struct Case {
    string16 utf16;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u041F\u0440", "\xD0\x9F\xD1\x80"},
      {u"\u00A9\u07FF\u0800\uFFFF", "\xC2\xA9\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {{0xD800}, "\xEF\xBF\xBD"},
      {{0xD800, u'A'},
       "\xEF\xBF\xBD"
       "A"},
      {{0xDC00}, "\xEF\xBF\xBD"},
      {{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {{u'x', 0xDBFF}, "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.utf8, UTF16ToUTF8(c.utf16)) << testing::PrintToString(c.utf8);
    EXPECT_EQ(c.utf8, WideToUTF8(c.utf16));
  }
}

TEST(UtfStringConversionsTest, EveryCodePointRoundTrips) {
  std::string utf8;
  string16 utf16;
  for (uint32_t cp = 1; cp < 0x110000; ++cp) {
    if (!IsValidCodepoint(cp)) continue;
    AppendUTF8Character(cp, &utf8);
    AppendUTF16Character(cp, &utf16);
  }
  EXPECT_EQ(utf16, UTF8ToUTF16(utf8));
  EXPECT_EQ(utf8, UTF16ToUTF8(utf16));
}

// Decodes with the sequence decoder alone, as a reference for the inline
// fast paths of UTF8ToUTF16.
string16 DecodeSlowly(const std::string& s) {
  string16 out;
  size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<uint8_t>(s[i++]);
    if (lead < 0x80) {
      out.push_back(lead);
      continue;
    }
    int32_t cp = DecodeUTF8Sequence(s.data(), s.size(), &i, lead);
    AppendUTF16Character(cp < 0 ? 0xFFFD : cp, &out);
  }
  return out;
}

// Encodes unit by unit, as a reference for the block paths of UTF16ToUTF8.
std::string EncodeSlowly(const string16& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
        s[i + 1] <= 0xDFFF) {
      AppendUTF8Character(0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00),
                          &out);
      ++i;
    } else {
      AppendUTF8Character(u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u, &out);
    }
  }
  return out;
}

// Random texts long enough for the 16-element block paths, with ASCII runs
// broken by units from the boundaries of the well-formed tables. Each text
// sits in an exactly sized heap block, so a sanitizer build catches any
// read past the piece.
TEST(UtfStringConversionsTest, RandomTextsMatchTheReferences) {
  const uint8_t kBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                            0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                            0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                            0xF3, 0xF4, 0xF5, 0xFF};
  const char16 kUnits[] = {0x0000, 0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF,
                           0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFF};
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    const size_t n = rng() % 48;
    const unsigned ascii_share = rng() % 100;
    auto bytes = std::make_unique<char[]>(n);
    auto units = std::make_unique<char16[]>(n);
    for (size_t i = 0; i < n; ++i) {
      bool ascii = rng() % 100 < ascii_share;
      bytes[i] =
          static_cast<char>(ascii ? 'a' : kBytes[rng() % sizeof(kBytes)]);
      units[i] = ascii ? u'a' : kUnits[rng() % std::size(kUnits)];
    }
    std::string s(bytes.get(), n);
    string16 fast = UTF8ToUTF16(StringPiece(bytes.get(), n));
    ASSERT_EQ(DecodeSlowly(s), fast) << testing::PrintToString(s);
    // Whatever came out is well-formed and survives the way back.
    ASSERT_EQ(fast, UTF8ToUTF16(UTF16ToUTF8(fast)));

    string16 w(units.get(), n);
    ASSERT_EQ(EncodeSlowly(w), UTF16ToUTF8(StringPiece16(units.get(), n)))
        << testing::PrintToString(UTF16ToUTF8(w));
  }
}

TEST(UtfStringConversionsTest, DecodeUTF8SequenceStaysInsideTheLength) {
  // The full text holds a complete sequence, but the given length ends
  // inside it: the decoder must not look further.
  const char text[] = "\xE2\x82\xAC";
  size_t index = 1;
  EXPECT_EQ(-1, DecodeUTF8Sequence(text, 2, &index, 0xE2));
  EXPECT_EQ(2u, index);
  index = 1;
  EXPECT_EQ(0x20AC, DecodeUTF8Sequence(text, 3, &index, 0xE2));
  EXPECT_EQ(3u, index);
  // A lead that starts nothing consumes only itself.
  index = 1;
  EXPECT_EQ(-1, DecodeUTF8Sequence("\xC0\xAF", 2, &index, 0xC0));
  EXPECT_EQ(1u, index);
  // A wrong second byte stops after the lead.
  index = 1;
  EXPECT_EQ(-1, DecodeUTF8Sequence("\xED\xA0\x80", 3, &index, 0xED));
  EXPECT_EQ(1u, index);

  // An exactly sized heap block: a sanitizer build catches any overread.
  auto exact = std::make_unique<char[]>(3);
  memcpy(exact.get(), "\xF0\x9F\x98", 3);
  EXPECT_EQ(string16({R}), UTF8ToUTF16(StringPiece(exact.get(), 3)));
}

TEST(UtfStringConversionsTest, ReadUTF8CharacterLeavesIndexOnLastByte) {
  struct Case {
    std::string text;
    int start;
    bool ok;
    uint32_t code_point;
    int index_after;
  } cases[] = {
      {"a", 0, true, 'a', 0},
      {"x\xD0\x9F", 1, true, 0x41F, 2},
      {"\xE2\x82\xAC", 0, true, 0x20AC, 2},
      {"\xF0\x9F\x98\x80", 0, true, 0x1F600, 3},
      {"\xE2\x82", 0, false, 0xFFFFFFFF, 1},
      {"\xED\xA0\x80", 0, false, 0xFFFFFFFF, 0},
      {"\x80", 0, false, 0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) {
    int index = c.start;
    uint32_t cp = 0;
    EXPECT_EQ(c.ok,
              ReadUTF8Character(c.text.data(), static_cast<int>(c.text.size()),
                                &index, &cp))
        << testing::PrintToString(c.text);
    if (c.ok) {
      EXPECT_EQ(c.code_point, cp);
    }
    EXPECT_EQ(c.index_after, index) << testing::PrintToString(c.text);
  }
}

TEST(UtfStringConversionsTest, AsciiConversions) {
  EXPECT_EQ(u"rb", ASCIIToUTF16("rb"));
  EXPECT_EQ(string16({0x80, 0xFF}), ASCIIToUTF16("\x80\xFF"));
  EXPECT_EQ("?", UTF16ToASCII(u"\u043F"));  // Low 8 bits of U+043F: 0x3F.
  EXPECT_EQ("ab", UTF16ToASCII(u"ab"));
  EXPECT_EQ(u"\u0410", WideToUTF16(u"\u0410"));
  EXPECT_EQ(u"\u0410", UTF16ToWide(u"\u0410"));
}

TEST(UtfStringConversionsTest, IsStringASCII) {
  EXPECT_TRUE(IsStringASCII(StringPiece()));
  EXPECT_TRUE(IsStringASCII(StringPiece16()));
  // A single high byte (unit) anywhere, at every alignment, is found.
  char buf[80];
  char16 buf16[80];
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 1; len + offset <= 64; ++len) {
      for (size_t bad = 0; bad < len; bad += (len > 20 ? 7 : 1)) {
        memset(buf, 'a', sizeof(buf));
        for (auto& u : buf16) u = u'a';
        StringPiece p(buf + offset, len);
        StringPiece16 p16(buf16 + offset, len);
        ASSERT_TRUE(IsStringASCII(p));
        ASSERT_TRUE(IsStringASCII(p16));
        buf[offset + bad] = '\x80';
        buf16[offset + bad] = 0x0100;
        ASSERT_FALSE(IsStringASCII(p)) << offset << " " << len << " " << bad;
        ASSERT_FALSE(IsStringASCII(p16)) << offset << " " << len << " " << bad;
      }
      // Outside the piece does not count.
      memset(buf, 'a', sizeof(buf));
      buf[offset + len] = '\xFF';
      ASSERT_TRUE(IsStringASCII(StringPiece(buf + offset, len)));
    }
  }
  EXPECT_FALSE(IsStringASCII(StringPiece16(u"\u0080")));
  EXPECT_TRUE(IsStringASCII(StringPiece16(u"\u007F")));
}

}  // namespace
}  // namespace base
