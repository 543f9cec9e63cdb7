// The recursive-descent parser behind JSONReader: one object per parse,
// created, used and destroyed on the caller's thread. It views the caller's
// text, which must stay alive and unchanged during Parse; the tree it
// returns owns copies of every string.

#ifndef BASE_JSON_JSON_PARSER_H_
#define BASE_JSON_JSON_PARSER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_reader.h"
#include "base/json/values.h"

namespace base {

// Collects the text of one JSON string: a view into the input while it holds
// only plain ASCII, an owned copy once an escape or a non-ASCII character
// appears.
class JSONStringBuilder {
 public:
  explicit JSONStringBuilder(const char* start) : start_(start) {}
  void AppendAscii(char c);
  // `length` ASCII bytes that follow what was collected so far.
  void AppendAsciiRun(const char* run, size_t length);
  void AppendBytes(const char* bytes, size_t length);
  void AppendCodePoint(uint32_t code_point);
  void Convert();
  std::string TakeString();

 private:
  const char* start_;
  size_t length_ = 0;
  std::optional<std::string> owned_;
};

class JSONParser {
 public:
  // `max_depth` may not exceed JSONReader::kStackMaxDepth (fatal check):
  // the limit is what keeps the recursion off the end of the stack.
  JSONParser(int options, int max_depth = JSONReader::kStackMaxDepth);
  JSONParser(const JSONParser&) = delete;
  JSONParser& operator=(const JSONParser&) = delete;
  ~JSONParser();

  // The root value, or nothing on failure.
  std::optional<Value> Parse(std::string_view input);

  // When set before Parse, each key given more than once in one object is
  // appended to `keys` once, with the path of names from the root
  // ("sessions.port") and whether any of its values there is an object;
  // the last value is kept either way.
  void ReportDuplicateKeys(std::vector<JSONDuplicateKey>* keys) {
    duplicate_keys_ = keys;
  }

  // The first error: code 0, line 0 and column 0 when none was recorded.
  int error_code() const { return error_code_; }
  int error_line() const { return error_line_; }
  int error_column() const { return error_column_; }
  // "Line: %i, column: %i, <text>", or the text alone when line and column
  // are both 0.
  std::string GetErrorMessage() const;

  static std::string FormatErrorMessage(int line, int column,
                                        const std::string& description);

 private:
  enum Token {
    T_OBJECT_BEGIN,
    T_OBJECT_END,
    T_ARRAY_BEGIN,
    T_ARRAY_END,
    T_STRING,
    T_NUMBER,
    T_BOOL_TRUE,
    T_BOOL_FALSE,
    T_NULL,
    T_LIST_SEPARATOR,
    T_OBJECT_PAIR_SEPARATOR,
    T_END_OF_INPUT,
    T_INVALID_TOKEN,
  };

  Token GetNextToken();
  void SkipWhitespace();
  bool SkipComment();

  std::optional<Value> ParseNextToken();
  std::optional<Value> ParseToken(Token token);
  std::optional<Value> ParseObject();
  std::optional<Value> ParseArray();
  std::optional<Value> ConsumeStringValue();
  bool ConsumeStringRaw(std::string* out);
  bool ReadUnicodeEscape(JSONStringBuilder* builder);
  bool ReadHexEscape(JSONStringBuilder* builder);
  std::optional<Value> ParseNumber();
  bool ReadDigits(bool allow_leading_zero);
  std::optional<Value> ConsumeLiteral();
  bool MatchAndConsume(std::string_view text);
  bool CanConsume(int count) const;

  void SetError(int code, int column_adjust);

  const int options_;
  const int max_depth_;
  // Members and elements of the objects and arrays still open, innermost
  // last. Each container is built once, at its exact size, when it closes,
  // instead of growing piecemeal.
  std::vector<Value::DictEntry> member_stack_;
  std::vector<Value> element_stack_;
  std::vector<JSONDuplicateKey>* duplicate_keys_ = nullptr;
  // The keys of the objects still open, outermost first, while duplicates
  // are reported.
  std::vector<std::string> key_path_;
  std::string_view input_;
  int size_ = 0;
  int index_ = 0;
  int depth_ = 0;
  int line_ = 1;
  int line_start_ = 0;
  int error_code_ = 0;
  int error_line_ = 0;
  int error_column_ = 0;
};

}  // namespace base

#endif  // BASE_JSON_JSON_PARSER_H_
