#include "base/strings/stringprintf.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

std::string Fill(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST(StringPrintfTest, FormatsInTheCLocale) {
  EXPECT_EQ("7 abc 1.50 0x1f",
            StringPrintf("%d %s %.2f 0x%x", 7, "abc", 1.5, 31));
  EXPECT_EQ("", StringPrintf("%s", ""));
}

TEST(StringPrintfTest, OutputAroundTheStackBufferSizeIsWhole) {
  // 1023 characters fit the first buffer; 1024 and more take the heap pass,
  // which must start from the beginning of the arguments again.
  for (size_t n : {1022u, 1023u, 1024u, 1025u, 5000u, 100000u}) {
    std::string body = Fill(n - 2);
    std::string out = StringPrintf("%s%d", body.c_str(), 42);
    ASSERT_EQ(n, out.size());
    EXPECT_EQ(body + "42", out);
  }
}

TEST(StringPrintfTest, AppendKeepsTheTarget) {
  std::string target = "head:";
  StringAppendF(&target, "%d", 5);
  StringAppendF(&target, "%s", Fill(3000).c_str());
  EXPECT_EQ("head:5" + Fill(3000), target);
}

TEST(StringPrintfTest, OversizedOutputIsNotProduced) {
  // 33,554,431 characters plus the terminator is the largest output made.
  EXPECT_EQ(33554431u, StringPrintf("%33554431s", "").size());
  EXPECT_EQ("", StringPrintf("%33554432s", ""));
  std::string target = "keep";
  StringAppendF(&target, "%33554432s", "");
  EXPECT_EQ("keep", target);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-overflow"
TEST(StringPrintfTest, RejectedFormatGivesNothing) {
  // A width beyond INT_MAX is refused by the C runtime.
  EXPECT_EQ("", StringPrintf("%2147483648d", 1));
  std::string target = "keep";
  StringAppendF(&target, "x%2147483648d", 1);
  EXPECT_EQ("keep", target);
}
#pragma GCC diagnostic pop

TEST(StringPrintfTest, ErrnoIsFormattedAndKept) {
  errno = ENOENT;
  std::string out = StringPrintf("%m");
  EXPECT_EQ(ENOENT, errno);
  EXPECT_FALSE(out.empty());
}

TEST(StringPrintfTest, Utf16FormatTakesUtf8Arguments) {
  EXPECT_EQ(u"\u041F: \u0440 12",
            StringPrintf(u"\u041F: %s %d", "\xD1\x80", 12));
  string16 target(u"a");
  StringAppendF(&target, u"%s%s", "b", Fill(2000).c_str());
  EXPECT_EQ(2002u, target.size());
}

}  // namespace
}  // namespace base
