// Parses UTF-8 JSON text into a tree of base::Value. Accepts, besides
// standard JSON: "//" and "/* */" comments, the escapes \v and \xHH, raw
// control characters inside strings and, as an option, a comma before a
// closing bracket. The first error is reported with a code, a line, a column
// and the message "Line: %i, column: %i, <text>". Stateless; any thread.

#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/values.h"

namespace base {

enum JSONParserOptions {
  JSON_PARSE_RFC = 0,
  // A ',' may stand directly before '}' or ']'.
  JSON_ALLOW_TRAILING_COMMAS = 1 << 0,
  // Invalid UTF-8 and characters that are not allowed inside strings become
  // U+FFFD instead of failing.
  JSON_REPLACE_INVALID_CHARACTERS = 1 << 1,
};

// A key given more than once in one object.
struct JSONDuplicateKey {
  // The names from the root to the key: "sessions.port".
  std::string path;
  // One of the key's values in that object is an object: a whole section
  // was given twice, not a single value.
  bool object = false;

  bool operator==(const JSONDuplicateKey&) const = default;
};

class JSONReader {
 public:
  enum JsonParseError {
    JSON_NO_ERROR = 0,
    JSON_INVALID_ESCAPE = 1,
    JSON_SYNTAX_ERROR = 2,
    JSON_UNEXPECTED_TOKEN = 3,
    JSON_TRAILING_COMMA = 4,
    JSON_TOO_MUCH_NESTING = 5,
    JSON_UNEXPECTED_DATA_AFTER_ROOT = 6,
    JSON_UNSUPPORTED_ENCODING = 7,
    JSON_UNQUOTED_DICTIONARY_KEY = 8,
    JSON_TOO_LARGE = 9,
  };

  // Objects and arrays open at once; the 200th fails. Parsing recurses once
  // per level, so this also bounds the stack used by deeply nested input.
  static constexpr int kStackMaxDepth = 200;

  JSONReader() = delete;

  // The root (any JSON value) or null. On failure each output that is not
  // null receives the error code, message, line and column; on success they
  // are left untouched. A key given twice in one object keeps its last
  // value; `duplicate_keys_out`, when not null, receives each such key
  // once, in the order its second occurrence was met.
  static std::unique_ptr<Value> ReadAndReturnError(
      std::string_view json, int options, int* error_code_out,
      std::string* error_msg_out, int* error_line_out, int* error_column_out,
      std::vector<JSONDuplicateKey>* duplicate_keys_out = nullptr);

  // The English text of an error code; empty for 0 and unknown codes.
  static std::string ErrorText(int error_code);
};

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_
