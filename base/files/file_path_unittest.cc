/*
 * Pins down the textual rules of FilePath, mostly with tables whose rows pair an input with the
 * exact text, list or flag expected. The rows concentrate on roots, repeated separators and empty
 * input, where the operations differ from a plain split at '/'. No file is touched, so the paths
 * need not exist.
 */
#include "base/files/file_path.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

struct UnaryCase {
  const char* input;
  const char* expected;
};

TEST(FilePathTest, ConstructionCutsAtFirstNul) {
  // The explicit length keeps the NUL and the "b" after it; from the bare literal the string would
  // already end at "/a" and nothing would be left to cut.
  const std::string text("/a\0b", 4);
  EXPECT_EQ("/a", FilePath(text).value());
  EXPECT_EQ("/a", FilePath::FromUTF16(std::u16string(u"/a\0b", 4)).value());
  EXPECT_EQ("x/a", FilePath("x").Append(text.substr(1)).value());
}

TEST(FilePathTest, Utf16RoundTrip) {
  const std::u16string russian = u"/данные/файл.json";
  const FilePath path = FilePath::FromUTF16(russian);
  // Checking the UTF-8 text as well as the way back catches two conversions whose errors cancel
  // out.
  EXPECT_EQ("/данные/файл.json", path.value());
  EXPECT_EQ(russian, path.AsUTF16());
}

TEST(FilePathTest, StripTrailingSeparators) {
  // "//" and "///" are the telling pair: two separators stay, three become one.
  const UnaryCase cases[] = {
      {"a//", "a"},  {"//", "//"},    {"///", "/"}, {"/", "/"},
      {"////", "/"}, {"a/b/", "a/b"}, {"", ""},     {"//a//", "//a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.input).StripTrailingSeparators().value())
        << "input: " << c.input;
  }
}

TEST(FilePathTest, DirName) {
  const UnaryCase cases[] = {
      {"/foo/bar", "/foo"}, {"/foo", "/"},       {"/", "/"},
      {"foo", "."},         {"", "."},           {"//server/share", "//server"},
      {"//server", "//"},   {"foo/bar/", "foo"}, {"a//b", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.input).DirName().value())
        << "input: " << c.input;
  }
}

TEST(FilePathTest, BaseName) {
  // Empty input stays empty here, whereas DirName turns it into ".".
  const UnaryCase cases[] = {
      {"/foo/bar/", "bar"}, {"/", "/"},   {"bar", "bar"}, {"", ""},
      {"a/b", "b"},         {"//", "//"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.input).BaseName().value())
        << "input: " << c.input;
  }
}

TEST(FilePathTest, Append) {
  struct {
    const char* path;
    const char* component;
    const char* expected;
  } cases[] = {
      {"/", "foo", "/foo"},
      {"/dir//", "foo", "/dir/foo"},
      {".", "foo", "foo"},
      {".", "", "."},
      {"", "foo", "foo"},
      {"dir/", "", "dir"},
      {"a/b", "c", "a/b/c"},
      {"//", "s", "//s"},
      // Not checked: absolute or nested components go in unchanged.
      {"a", "/b", "a//b"},
      {"a", "b/c", "a/b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, FilePath(c.path).Append(c.component).value())
        << c.path << " + " << c.component;
    // Both overloads must agree on every row, including components that begin with a separator.
    EXPECT_EQ(c.expected,
              FilePath(c.path).Append(FilePath(c.component)).value());
  }
}

TEST(FilePathTest, GetComponents) {
  using Components = std::vector<std::string>;
  // Doubled and trailing separators must not produce empty components, and the empty path has none
  // at all.
  struct {
    const char* path;
    Components expected;
  } cases[] = {
      {"/foo/bar", {"/", "foo", "bar"}},
      {"foo/bar", {"foo", "bar"}},
      {"//server/share", {"//", "server", "share"}},
      {"", {}},
      {"/", {"/"}},
      {"a//b/", {"a", "b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.path).GetComponents()) << c.path;
}

TEST(FilePathTest, ReferencesParent) {
  // "x..y" and "a/..b" contain ".." and so get past the quick text search; only the check of each
  // component rejects them.
  struct {
    const char* path;
    bool expected;
  } cases[] = {
      {"../x", true},    {"x/y", false},     {"x..y", false},
      {"a/.../b", true}, {"a/ .. /b", true}, {"a/..b", false},
      {"..a", false},    {"a/..", true},     {"a/\t..\n/b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.expected, FilePath(c.path).ReferencesParent()) << c.path;
}

TEST(FilePathTest, EqualityIsExact) {
  EXPECT_EQ(FilePath("/x"), FilePath("/x"));
  EXPECT_NE(FilePath("x"), FilePath("X"));
  // Comparison does not normalise, so callers who want these two equal must strip trailing
  // separators first.
  EXPECT_NE(FilePath("x/"), FilePath("x"));
}

}  // namespace
}  // namespace base
