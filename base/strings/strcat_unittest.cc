/*
 * Checks joining and appending for narrow and UTF-16 text, including empty input, embedded NULs
 * and pieces that view the target.
 */
#include "base/strings/strcat.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(StrCatTest, JoinsPiecesInOrder) {
  EXPECT_EQ("", StrCat(std::span<const StringPiece>()));
  EXPECT_EQ("abc", StrCat({"a", "", "bc"}));
  std::string s = "x";
  // The explicit length 2 counts the NUL as text.
  EXPECT_EQ(std::string("x\0y", 3), StrCat({s, StringPiece("\0y", 2)}));

  std::vector<StringPiece> many(100, "ab");
  EXPECT_EQ(200u, StrCat(many).size());

  EXPECT_EQ(u"\u0410b", StrCat({StringPiece16(u"\u0410"), u"b"}));
}

TEST(StrCatTest, AppendToSelfKeepsTheOldText) {
  // Growing the target must not invalidate pieces that view it.
  std::string s(40, 'a');
  // Both views of s must yield the 40 old characters: 40 + 40 + 1 + 40 = 121.
  StrAppend(&s, {s, "b", s});
  EXPECT_EQ(
      std::string(40, 'a') + std::string(40, 'a') + "b" + std::string(40, 'a'),
      s);

  string16 w(u"xy");
  StrAppend(&w, {w});
  EXPECT_EQ(u"xyxy", w);
}

}  // namespace
}  // namespace base
