/*
 * Checks the reader from the outside: short texts go through ReadAndReturnError, and the returned
 * tree, or the error code, line, column and message, is compared with what is expected. Tables of
 * rows cover errors, numbers and strings, while separate tests cover structure, duplicate keys,
 * nesting, the size limit and the handling of the outputs. The fatal check on the depth limit is
 * the exception and builds the parser directly. The tests share no state and need no order.
 */
#include "base/json/json_reader.h"

#include <sys/mman.h>

#include <string>
#include <vector>

#include "base/json/json_parser.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using R = JSONReader;
constexpr int kTrailing = JSON_ALLOW_TRAILING_COMMAS;
constexpr int kReplace = JSON_REPLACE_INVALID_CHARACTERS;

// For tests that look at the tree alone. Passing null for the four error outputs also checks that
// the reader accepts it.
std::unique_ptr<Value> Read(std::string_view text, int options = 0) {
  return JSONReader::ReadAndReturnError(text, options, nullptr, nullptr,
                                        nullptr, nullptr);
}

struct ErrorCase {
  std::string text;
  int options;
  int code;
  int line;
  int column;
};

TEST(JSONReaderTest, ErrorCodesAndPositions) {
  const std::string bom = "\xEF\xBB\xBF";
  const ErrorCase cases[] = {
      {"", 0, R::JSON_UNEXPECTED_TOKEN, 1, 1},
      {"  // only a comment\n", 0, R::JSON_UNEXPECTED_TOKEN, 2, 2},
      {"/* c */", 0, R::JSON_UNEXPECTED_TOKEN, 1, 8},
      {bom + "x", 0, R::JSON_UNEXPECTED_TOKEN, 1, 4},
      {"[1,]", 0, R::JSON_TRAILING_COMMA, 1, 4},
      {"{\"a\":1,}", 0, R::JSON_TRAILING_COMMA, 1, 8},
      {"[1,,2]", kTrailing, R::JSON_UNEXPECTED_TOKEN, 1, 4},
      {"[,1]", kTrailing, R::JSON_UNEXPECTED_TOKEN, 1, 2},
      {"{,}", kTrailing, R::JSON_UNQUOTED_DICTIONARY_KEY, 1, 2},
      {"{1:2}", 0, R::JSON_UNQUOTED_DICTIONARY_KEY, 1, 2},
      {"{\n  \"a\" 1}", 0, R::JSON_SYNTAX_ERROR, 2, 8},
      // A number checks what follows it itself (+1); a literal leaves that
      // to the object (+0).
      {"{\"a\":1 \"b\":2}", 0, R::JSON_SYNTAX_ERROR, 1, 8},
      {"{\"a\":true \"b\":2}", 0, R::JSON_SYNTAX_ERROR, 1, 10},
      {"[1 2]", 0, R::JSON_SYNTAX_ERROR, 1, 4},
      {"[1/2]", 0, R::JSON_SYNTAX_ERROR, 1, 3},
      {"[1\n,x]", 0, R::JSON_UNEXPECTED_TOKEN, 2, 3},
      {"[\r\n\r\nx]", 0, R::JSON_UNEXPECTED_TOKEN, 3, 2},
      {"[\"a\nb\", x]", 0, R::JSON_UNEXPECTED_TOKEN, 1, 9},
      // Nor do line breaks inside a block comment; a line comment's own
      // CR LF ending counts once.
      {"/*\n*/ x", 0, R::JSON_UNEXPECTED_TOKEN, 1, 7},
      {"// c\r\n x", 0, R::JSON_UNEXPECTED_TOKEN, 2, 3},
      {"nul", 0, R::JSON_SYNTAX_ERROR, 1, 1},
      {"[truex]", 0, R::JSON_SYNTAX_ERROR, 1, 6},
      {"null x", 0, R::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1, 6},
      {"{} []", 0, R::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1, 4},
      {"01", 0, R::JSON_SYNTAX_ERROR, 1, 3},
      {"-", 0, R::JSON_SYNTAX_ERROR, 1, 2},
      {"1.", 0, R::JSON_SYNTAX_ERROR, 1, 3},
      {"1e+", 0, R::JSON_SYNTAX_ERROR, 1, 4},
      {"+1", 0, R::JSON_UNEXPECTED_TOKEN, 1, 1},
      {".5", 0, R::JSON_UNEXPECTED_TOKEN, 1, 1},
      {"\"\\ud83d\"", 0, R::JSON_INVALID_ESCAPE, 1, 7},
      {"\"\\ude00\"", 0, R::JSON_INVALID_ESCAPE, 1, 7},
      {"\"\\ud83d\\u0041\"", 0, R::JSON_INVALID_ESCAPE, 1, 13},
      {"\"\\u12\"", 0, R::JSON_INVALID_ESCAPE, 1, 3},
      {"\"\\q\"", 0, R::JSON_INVALID_ESCAPE, 1, 3},
      {"\"\\x4\"", 0, R::JSON_INVALID_ESCAPE, 1, 3},
      {"\"\\x", 0, R::JSON_INVALID_ESCAPE, 1, 1},
      {"\"\\", 0, R::JSON_INVALID_ESCAPE, 1, 1},
      {"\"\\uFDD0\"", 0, R::JSON_INVALID_ESCAPE, 1, 7},
      {"\"abc", 0, R::JSON_SYNTAX_ERROR, 1, 4},
      {"\"\xC3\x28\"", 0, R::JSON_UNSUPPORTED_ENCODING, 1, 2},
      {"\"\xEF\xB7\x90\"", 0, R::JSON_UNSUPPORTED_ENCODING, 1, 4},
      {"\"\xED\xA0\x80\"", 0, R::JSON_UNSUPPORTED_ENCODING, 1, 2},
      {"[\"\xFF\"]", 0, R::JSON_UNSUPPORTED_ENCODING, 1, 3},
      {std::string(200, '['), 0, R::JSON_TOO_MUCH_NESTING, 1, 200},
      {std::string(100000, '['), 0, R::JSON_TOO_MUCH_NESTING, 1, 200},
      {std::string(150, '[') + std::string(100, '{'), 0,
       R::JSON_UNQUOTED_DICTIONARY_KEY, 1, 152},
  };
  for (const ErrorCase& c : cases) {
    // Cut to 40 bytes because one row is 100000 bytes long.
    SCOPED_TRACE(c.text.substr(0, 40));
    // No row expects -1, so an output the reader failed to write shows up as a mismatch.
    int code = -1, line = -1, column = -1;
    std::string message;
    EXPECT_EQ(nullptr, JSONReader::ReadAndReturnError(
                           c.text, c.options, &code, &message, &line, &column));
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.line, line);
    EXPECT_EQ(c.column, column);
    // The text is taken from ErrorText, so this checks the layout and the choice of code; the
    // ErrorTexts test compares some of the wording itself.
    EXPECT_EQ("Line: " + std::to_string(c.line) +
                  ", column: " + std::to_string(c.column) + ", " +
                  JSONReader::ErrorText(c.code),
              message);
  }
}

// 1e999 is beyond the largest double, about 1.8e308. The read fails, yet the outputs are still
// written: the -1 values become 0 and "x" becomes empty. The array row shows that an enclosing
// container adds no error of its own.
TEST(JSONReaderTest, UnconvertibleNumberFailsWithoutAnError) {
  for (const char* text : {"1e999", "-1e999", "[1e999]"}) {
    int code = -1, line = -1, column = -1;
    std::string message = "x";
    EXPECT_EQ(nullptr, JSONReader::ReadAndReturnError(text, 0, &code, &message,
                                                      &line, &column));
    EXPECT_EQ(0, code);
    EXPECT_EQ(0, line);
    EXPECT_EQ(0, column);
    EXPECT_EQ("", message);
  }
}

// Whole numbers within the range of int become INTEGER, and one step past either end gives DOUBLE:
// 2147483647 is an int, 2147483648 is not. A fraction or an exponent gives DOUBLE even when the
// value is whole, as in 1.0 and 1e2.
TEST(JSONReaderTest, Numbers) {
  struct {
    const char* text;
    Value::Type type;
    double value;
  } cases[] = {
      {"1", Value::Type::INTEGER, 1},
      {"-0", Value::Type::INTEGER, 0},
      {"2147483647", Value::Type::INTEGER, 2147483647.0},
      {"-2147483648", Value::Type::INTEGER, -2147483648.0},
      {"2147483648", Value::Type::DOUBLE, 2147483648.0},
      {"-2147483649", Value::Type::DOUBLE, -2147483649.0},
      {"1.0", Value::Type::DOUBLE, 1.0},
      {"1e2", Value::Type::DOUBLE, 100.0},
      {"0.5E-1", Value::Type::DOUBLE, 0.05},
      {"00.5", Value::Type::NONE, 0},  // Leading zero: rejected below.
      // Too small to represent: zero, not a failure.
      {"1e-400", Value::Type::DOUBLE, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = Read(c.text);
    // NONE marks a row that must be rejected; it does not mean a JSON null.
    if (c.type == Value::Type::NONE) {
      EXPECT_EQ(nullptr, value);
      continue;
    }
    ASSERT_NE(nullptr, value);
    // Must stop the test on a mismatch, because GetInt and GetDouble are fatal on a value of
    // another type.
    ASSERT_EQ(c.type, value->type());
    // Both branches yield a double. A double holds every 32-bit int exactly, so plain equality is
    // enough.
    EXPECT_EQ(c.value, value->is_int() ? value->GetInt() : value->GetDouble());
  }
}

TEST(JSONReaderTest, StringsAndEscapes) {
  // The row with a NUL gives its length, 5, since a plain C string would end at the NUL. With
  // replacement on, C3 28 loses just the C3, which lacks its second byte, and keeps 28 as "(". The
  // bytes EF B7 90 are well-formed UTF-8 for the noncharacter U+FDD0, so the three together become
  // one U+FFFD.
  struct {
    std::string text;
    int options;
    std::string expected;
  } cases[] = {
      {"\"\\u0041\\ud83d\\ude00\"", 0, "\x41\xF0\x9F\x98\x80"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\v\"", 0, "\"\\/\b\f\n\r\t\v"},
      {"\"\\x41\\x7e\"", 0, "A~"},
      {"\"tab\there\nline\"", 0, "tab\there\nline"},
      {std::string("\"a\0b\"", 5), 0, std::string("a\0b", 3)},
      {"\"\xD0\x9F\xD1\x83\xD1\x81\xD0\xBA\"", 0,
       "\xD0\x9F\xD1\x83\xD1\x81\xD0\xBA"},
      {"\"\xC3\x28\"", kReplace, "\xEF\xBF\xBD("},
      {"\"\\uFDD0\"", kReplace, "\xEF\xBF\xBD"},
      {"\"\\uFFFE\"", kReplace, "\xEF\xBF\xBD"},
      {"\"\xEF\xB7\x90x\"", kReplace, "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = Read(c.text, c.options);
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(c.expected, value->GetString());
  }
  // A surrogate pair cannot be replaced: a lone high one fails even with the
  // replacement option.
  EXPECT_EQ(nullptr, Read("\"\\ud83d\"", kReplace));
}

TEST(JSONReaderTest, CommentsTrailingCommasAndStructure) {
  // The option matters to the row with commas before ']' and '}'; the others have no trailing
  // comma.
  for (const char* text :
       {"// leading\n{}", "/* a */ {} // b", "{} /* unterminated",
        "{\"a\":[1,2,],}", "[\n1\r\n,2]", "\xEF\xBB\xBF{}",
        "/**/[/***/1/*/ */]"}) {
    EXPECT_NE(nullptr, Read(text, kTrailing)) << text;
  }
  // A root need not be an object or an array.
  EXPECT_NE(nullptr, Read("\"root string\""));
  EXPECT_NE(nullptr, Read("  true  "));

  const auto root =
      Read("{\"a\": 1, \"b\": {\"c\": [true, null, \"x\"]}, \"a\": 2}", 0);
  ASSERT_NE(nullptr, root);
  const DictionaryValue* dict = nullptr;
  ASSERT_TRUE(root->GetAsDictionary(&dict));
  // Three members were written, but the two named "a" share one entry, which holds the later
  // value, 2.
  EXPECT_EQ(2u, dict->DictItems().size());
  int a = 0;
  EXPECT_TRUE(dict->GetInteger("a", &a));
  EXPECT_EQ(2, a);
  // A path walks through object names and stops at the list; its elements are reached by index.
  const Value* list = root->FindPathOfType({"b", "c"}, Value::Type::LIST);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(3u, list->GetList().size());
  // A JSON null is a real element of type NONE, not a missing one.
  EXPECT_TRUE(list->GetList()[1].is_none());
}

// Asked for, each key given twice in one object is named once by its path;
// the last value wins as before. The same key in different objects is no
// duplicate. A key with an object among its values in that object is
// marked, whichever of them the object is.
TEST(JSONReaderTest, ReportsDuplicateKeysByPath) {
  std::vector<JSONDuplicateKey> duplicates;
  const auto root = JSONReader::ReadAndReturnError(
      R"({"a": 1, "s": {"p": 1, "q": [{"p": 2, "p": 3}], "p": 4, "p": 5},
          "a": 2, "t": {"p": 1}, "a": 3})",
      0, nullptr, nullptr, nullptr, nullptr, &duplicates);
  ASSERT_NE(nullptr, root);
  // The order follows each second occurrence: the p inside q repeats before the p of s does, and
  // "a" repeats last. The list around the inner object adds nothing to the path, a third
  // occurrence adds no entry, and the single p in t is not reported.
  EXPECT_EQ((std::vector<JSONDuplicateKey>{
                {"s.q.p", false}, {"s.p", false}, {"a", false}}),
            duplicates);
  EXPECT_EQ(3, root->FindPath({"a"})->GetInt());
  EXPECT_EQ(5, root->FindPath({"s", "p"})->GetInt());

  duplicates.clear();
  ASSERT_NE(nullptr,
            JSONReader::ReadAndReturnError(
                R"({"s": {}, "s": 1, "t": 1, "t": {"u": {}, "u": [], "u": 2},
                    "v": 1, "v": 2, "v": {}, "w": [{}], "w": [{}]})",
                0, nullptr, nullptr, nullptr, nullptr, &duplicates));
  // The object is the first value for "s", the second for "t" and the third for "v", so the mark
  // can still change after a key has been recorded. "t" comes before "t.u" because its second key
  // is met before the value behind it is read. "w" stays unmarked: its values are lists, even
  // though they hold objects.
  EXPECT_EQ((std::vector<JSONDuplicateKey>{{"s", true},
                                           {"t", true},
                                           {"t.u", true},
                                           {"v", true},
                                           {"w", false}}),
            duplicates);
}

// 199 open containers are the most that pass, for arrays and objects alike. The failing 200th is a
// row in the error table.
TEST(JSONReaderTest, NestingLimit) {
  const std::string ok = std::string(199, '[') + std::string(199, ']');
  EXPECT_NE(nullptr, Read(ok));
  const std::string objects = [] {
    std::string text;
    for (int i = 0; i < 199; ++i) text += "{\"k\":";
    text += "1";
    for (int i = 0; i < 199; ++i) text += "}";
    return text;
  }();
  EXPECT_NE(nullptr, Read(objects));
}

TEST(JSONReaderTest, SuccessLeavesOutputsUntouched) {
  // Values other than 0 and the empty string, so that a reset on success would be noticed.
  int code = 7, line = 7, column = 7;
  std::string message = "keep";
  EXPECT_NE(nullptr, JSONReader::ReadAndReturnError("[]", 0, &code, &message,
                                                    &line, &column));
  EXPECT_EQ(7, code);
  EXPECT_EQ(7, line);
  EXPECT_EQ(7, column);
  EXPECT_EQ("keep", message);
}

TEST(JSONReaderTest, TextOver2GBIsRefused) {
  // 2147483648 bytes, one more than an int can count; the parser keeps its size and index in ints.
  const size_t size = 0x80000000u;
  // Reserved, never touched: the size is checked before any byte is read.
  void* memory = mmap(nullptr, size, PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(MAP_FAILED, memory);
  // The column starts at -1 because 0 is the expected answer here; code and line are expected to
  // be nonzero and can start at 0.
  int code = 0, line = 0, column = -1;
  std::string message;
  EXPECT_EQ(nullptr, JSONReader::ReadAndReturnError(
                         std::string_view(static_cast<char*>(memory), size), 0,
                         &code, &message, &line, &column));
  munmap(memory, size);
  EXPECT_EQ(R::JSON_TOO_LARGE, code);
  EXPECT_EQ(1, line);
  EXPECT_EQ(0, column);
  EXPECT_EQ("Line: 1, column: 0, Input string is too large (>2GB).", message);
}

// 10 is the first number after the last code, JSON_TOO_LARGE. A new code with that number would
// need this expectation moved on.
TEST(JSONReaderTest, ErrorTexts) {
  EXPECT_EQ("", JSONReader::ErrorText(0));
  EXPECT_EQ("", JSONReader::ErrorText(10));
  EXPECT_EQ("Unsupported encoding. JSON must be UTF-8.",
            JSONReader::ErrorText(7));
  EXPECT_EQ("Dictionary keys must be quoted.", JSONReader::ErrorText(8));
}

// Goes to the parser itself because JSONReader passes the limit and offers no way to change it.
// The second argument is matched against the output of the dying process, so rewording the checked
// condition breaks this test.
TEST(JSONReaderDeathTest, DepthAboveTheLimitIsAProgrammingError) {
  EXPECT_DEATH(JSONParser(0, JSONReader::kStackMaxDepth + 1),
               "max_depth <= JSONReader::kStackMaxDepth");
}

}  // namespace
}  // namespace base
