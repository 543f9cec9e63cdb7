/*
 * Checks narrow and UTF-16 pieces against short literal texts whose expected positions can be
 * counted by hand. The cases lean on the edges: null pointers, embedded NULs, empty pieces, empty
 * sets and positions past the end. The tests share no data, so each can run alone. The death tests
 * run their failing statement in a child process, since a failed range check ends the process.
 */
#include "base/strings/string_piece.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <unordered_set>

namespace base {
namespace {

constexpr size_t npos = StringPiece::npos;

TEST(StringPieceTest, ConstructionKeepsPointerAndLength) {
  const char* null_text = nullptr;
  EXPECT_EQ(0u, StringPiece(null_text).size());
  EXPECT_EQ(StringPiece(), StringPiece(null_text));
  // Equality compares lengths and then that many characters, so empty pieces are equal even when
  // one points at a literal and the other is null.
  EXPECT_EQ(StringPiece(""), StringPiece(null_text));

  // Embedded NULs belong to the piece when a length is given.
  std::string with_nul("a\0b", 3);
  StringPiece from_string(with_nul);
  EXPECT_EQ(with_nul.data(), from_string.data());
  EXPECT_EQ(3u, from_string.size());
  // Without a length the constructor stops at the first NUL, leaving just the first character.
  EXPECT_EQ(1u, StringPiece("a\0b").size());

  const char16* null16 = nullptr;
  EXPECT_TRUE(StringPiece16(null16).empty());
  EXPECT_EQ(4u, StringPiece16(u"abcd").length());
  string16 s16(u"xy");
  EXPECT_EQ(s16.data(), StringPiece16(s16).data());
}

TEST(StringPieceTest, SubstrClampsInsteadOfFailing) {
  const StringPiece text("hello");
  struct Case {
    size_t pos, n;
    const char* expected;
  } cases[] = {
      {0, npos, "hello"}, {2, 100, "llo"}, {5, 1, ""},    {6, 1, ""},
      {npos, npos, ""},   {1, 0, ""},      {1, 3, "ell"},
  };
  // {2, 100} starts at 2 with 3 characters left and gives "llo"; {6, 1} is pulled back to start 5
  // with nothing left.
  for (const auto& c : cases) {
    StringPiece sub = text.substr(c.pos, c.n);
    EXPECT_EQ(StringPiece(c.expected), sub) << c.pos << "," << c.n;
    // An empty result still sits inside (or at the end of) the text.
    EXPECT_GE(sub.data(), text.data());
    EXPECT_LE(sub.data() + sub.size(), text.data() + text.size());
  }
  EXPECT_EQ(StringPiece16(u"c"), StringPiece16(u"abc").substr(2));
}

TEST(StringPieceTest, CharacterSearches) {
  // The slashes are at 1 and 5, the backslash at 3, and the size is 7.
  const StringPiece text("a/b\\c/d");
  EXPECT_EQ(1u, text.find('/'));
  EXPECT_EQ(5u, text.find('/', 2));
  EXPECT_EQ(npos, text.find('/', text.size()));
  EXPECT_EQ(npos, text.find('x'));
  EXPECT_EQ(5u, text.rfind('/'));
  // A backward search includes its start position: from 4 the slash at 5 is out of reach, and from
  // 0 the character at 0 still matches.
  EXPECT_EQ(1u, text.rfind('/', 4));
  EXPECT_EQ(0u, text.rfind('a', 0));
  EXPECT_EQ(npos, StringPiece().rfind('a'));
  EXPECT_EQ(npos, StringPiece("abc").rfind('x'));

  // find_last_of: empty set, one-character set, the path separators.
  EXPECT_EQ(npos, text.find_last_of(""));
  EXPECT_EQ(npos, StringPiece().find_last_of("/\\"));
  EXPECT_EQ(5u, text.find_last_of("/"));
  EXPECT_EQ(5u, text.find_last_of("/\\"));
  EXPECT_EQ(3u, text.find_last_of("/\\", 4));
  EXPECT_EQ(npos, text.find_last_of("xyz"));
  // Bytes above 0x7F are set members like any other.
  EXPECT_EQ(2u, StringPiece("ab\xE0z").find_last_of("\xE0\xFF"));

  EXPECT_EQ(2u, text.find("b\\"));
  EXPECT_EQ(npos, text.find("b\\", 3));
}

TEST(StringPieceTest, Utf16SetSearches) {
  // Blanks sit at 0, 1, 3, 5 and 6, with x at 2 and y at 4.
  const StringPiece16 text(u"  x y \u3000");
  const StringPiece16 blanks(u" \u3000");
  EXPECT_EQ(2u, text.find_first_not_of(blanks));
  EXPECT_EQ(4u, text.find_first_not_of(blanks, 3));
  EXPECT_EQ(npos, text.find_first_not_of(blanks, 5));
  EXPECT_EQ(npos, text.find_first_not_of(blanks, 100));
  EXPECT_EQ(4u, text.find_last_not_of(blanks));
  EXPECT_EQ(2u, text.find_last_not_of(blanks, 3));
  EXPECT_EQ(npos, text.find_last_not_of(blanks, 1));
  EXPECT_EQ(npos, StringPiece16().find_first_not_of(blanks));
  EXPECT_EQ(npos, StringPiece16().find_last_not_of(blanks));

  // An empty set matches nothing, so the start position is the answer.
  EXPECT_EQ(3u, StringPiece16(u"abcd").find_first_not_of(u"", 3));
  EXPECT_EQ(npos, StringPiece16(u"abc").find_first_not_of(u"", 3));
  EXPECT_EQ(3u, StringPiece16(u"abcd").find_last_not_of(u""));
  EXPECT_EQ(1u, StringPiece16(u"abcd").find_last_not_of(u"", 1));
}

TEST(StringPieceTest, EqualityNeedsSameLengthAndCharacters) {
  EXPECT_NE(StringPiece("abc"), StringPiece("ab"));
  EXPECT_NE(StringPiece("ab"), StringPiece("abc"));
  EXPECT_EQ(StringPiece("abc"), std::string("abc"));
  EXPECT_EQ(StringPiece(std::string("a\0b", 3)),
            StringPiece(std::string("a\0b", 3)));
  // The texts differ only after the NUL, so a comparison that stopped there would call them equal.
  EXPECT_NE(StringPiece(std::string("a\0b", 3)),
            StringPiece(std::string("a\0c", 3)));
  EXPECT_EQ(StringPiece16(u"\u0410"), string16(u"\u0410"));
  EXPECT_TRUE(StringPiece("ab") < StringPiece("abc"));
}

TEST(StringPieceTest, CompareCharsOrders) {
  // Narrow characters are signed bytes: 0xE0 orders before 'a'.
  EXPECT_EQ(-1, CompareChars("\xE0", "a", 1));
  EXPECT_EQ(1, CompareChars("a", "\xE0", 1));
  EXPECT_EQ(-1, CompareChars("\xFF", "\x00", 1));
  // The difference is at index 2, which n = 2 leaves out and n = 3 reaches.
  EXPECT_EQ(0, CompareChars("abX", "abY", 2));
  EXPECT_EQ(-1, CompareChars("abX", "abY", 3));
  // UTF-16 units are unsigned: U+00E0 orders after 'a'.
  EXPECT_EQ(1, CompareChars16(u"\u00E0", u"a", 1));
  EXPECT_EQ(1, CompareChars16(u"\uFFFF", u"\u0001", 1));
  EXPECT_EQ(0, CompareChars16(u"", u"", 0));
}

TEST(StringPieceTest, CopiesAndAppends) {
  EXPECT_EQ("abc", StringPiece("abcdef", 3).ToString());
  EXPECT_EQ("", StringPiece().ToString());
  EXPECT_EQ(u"ab", StringPiece16(u"ab").ToString16());

  string16 target(u"x");
  StringPiece16(u"yz").AppendToString(&target);
  StringPiece16().AppendToString(&target);
  EXPECT_EQ(u"xyz", target);
  const string16 source(u"q");
  StringPiece16(source).CopyToString(&target);
  EXPECT_EQ(u"q", target);
  // An empty piece clears the target here, whereas appending one above left it as it was.
  StringPiece16().CopyToString(&target);
  EXPECT_EQ(u"", target);
}

TEST(StringPieceTest, RemovePrefixAndSuffix) {
  StringPiece p("abcdef");
  p.remove_prefix(2);
  EXPECT_EQ("cdef", p);
  p.remove_suffix(1);
  EXPECT_EQ("cde", p);
  // Removing exactly the remaining length passes the check n <= length_.
  p.remove_prefix(3);
  EXPECT_TRUE(p.empty());
}

TEST(StringPieceTest, StreamsExactlyTheCharactersUnformatted) {
  std::ostringstream out;
  // A formatted insertion would pad this to eight characters with stars. The explicit length keeps
  // the NUL in the output.
  out << std::setw(8) << std::setfill('*') << StringPiece("a\0bcd", 3);
  EXPECT_EQ(std::string("a\0b", 3), out.str());

  std::ostringstream out16;
  out16 << StringPiece16(u"\u041F\u0440");
  EXPECT_EQ("\xD0\x9F\xD1\x80", out16.str());
}

TEST(StringPieceTest, HashesLikeTheText) {
  // The set stores views, which stay valid because string literals live for the whole program. The
  // key below has its own buffer, so finding it shows that hashing and equality go by characters
  // and not by address.
  std::unordered_set<StringPiece> set{StringPiece("one"), StringPiece("two")};
  std::string key = "one";
  EXPECT_EQ(1u, set.count(key));
  EXPECT_EQ(0u, set.count("three"));
}

using StringPieceDeathTest = ::testing::Test;

TEST(StringPieceDeathTest, OutOfRangeAccessIsFatal) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StringPiece p("abc");
  EXPECT_DEATH(p[3], "i < length_");
  EXPECT_DEATH(p.remove_prefix(4), "n <= length_");
  EXPECT_DEATH(StringPiece()[0], "i < length_");
}

[[noreturn]] void ReportingHandler(const char* file, int line,
                                   const char* condition) {
  fprintf(stderr, "handled: %s\n", condition);
  abort();
}

TEST(StringPieceDeathTest, InstalledHandlerReportsTheCondition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The handler is installed inside the death statement, so it takes effect in the child process
  // and the parent's handler stays unchanged.
  EXPECT_DEATH(
      {
        SetStringPieceCheckHandler(&ReportingHandler);
        StringPiece("ab").remove_suffix(3);
      },
      "handled: n <= length_");
}

}  // namespace
}  // namespace base
