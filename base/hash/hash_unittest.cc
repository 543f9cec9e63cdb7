#include "base/hash/hash.h"

#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

uint32_t HashOf(const std::string& bytes) {
  return Hash(bytes.data(), bytes.size());
}

TEST(HashTest, MatchesPublishedAlgorithm) {
  // Covers every tail length (0-3 trailing bytes after the 4-byte steps) and
  // high bytes both inside 16-bit words and as a lone trailing byte, which the
  // reference code sign-extends.
  const struct {
    std::string input;
    uint32_t expected;
  } kCases[] = {
      {"hello world", 0xa68c6882u},
      {"a", 0x115ea782u},
      {"ab", 0x516b8b44u},
      {"abc", 0xd2be198au},
      {"abcd", 0xdad8b8dbu},
      {"\x80", 0xf30533c4u},
      {"\xff", 0x00000000u},
      {"ab\x80", 0x81aa4bd5u},
      {"ab\xff", 0xc25f0954u},
      {std::string("\x05\x00\x00\x00", 4), 0x3f6be591u},
      {"\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff",
       0x9bd7c3f8u},
      {"The quick brown fox jumps over the lazy dog", 0x05bf7ce3u},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.expected, HashOf(c.input)) << "input size " << c.input.size();
}

TEST(HashTest, EmptyNullAndOversizedRangesHashToZero) {
  const char byte = 'x';
  EXPECT_EQ(0u, Hash(&byte, 0));
  EXPECT_EQ(0u, Hash(nullptr, 0));
  EXPECT_EQ(0u, Hash(nullptr, 16));
  // The length is refused before any byte is read.
  EXPECT_EQ(0u,
            Hash(&byte,
                 static_cast<size_t>(std::numeric_limits<int32_t>::max()) + 1));
}

TEST(HashTest, HandleValueHashIsStable) {
  const int handle = 1234;
  const uint32_t first = Hash(&handle, sizeof(handle));
  EXPECT_NE(0u, first);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(first, Hash(&handle, sizeof(handle)));
  const int other = 1235;
  EXPECT_NE(first, Hash(&other, sizeof(other)));
}

}  // namespace
}  // namespace base
