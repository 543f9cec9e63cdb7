/*
 * Each read builds one parser for the text, attaches the duplicate-key list before parsing starts,
 * and then hands out either the tree or the parser's first error. A separate table turns error
 * codes into their English text.
 */
#include "base/json/json_reader.h"

#include "base/json/json_parser.h"

namespace base {

// static
std::unique_ptr<Value> JSONReader::ReadAndReturnError(
    std::string_view json, int options, int* error_code_out,
    std::string* error_msg_out, int* error_line_out, int* error_column_out,
    std::vector<JSONDuplicateKey>* duplicate_keys_out) {
  JSONParser parser(options, kStackMaxDepth);
  parser.ReportDuplicateKeys(duplicate_keys_out);
  std::optional<Value> root = parser.Parse(json);
  if (root) return std::make_unique<Value>(std::move(*root));

  // A null result can come with code 0 and an empty message, as for the number 1e999, so callers
  // must judge success by the pointer and not by the code.
  if (error_code_out) *error_code_out = parser.error_code();
  if (error_msg_out) *error_msg_out = parser.GetErrorMessage();
  if (error_line_out) *error_line_out = parser.error_line();
  if (error_column_out) *error_column_out = parser.error_column();
  return nullptr;
}

// static
std::string JSONReader::ErrorText(int error_code) {
  switch (error_code) {
    case JSON_INVALID_ESCAPE:
      return "Invalid escape sequence.";
    case JSON_SYNTAX_ERROR:
      return "Syntax error.";
    case JSON_UNEXPECTED_TOKEN:
      return "Unexpected token.";
    case JSON_TRAILING_COMMA:
      return "Trailing comma not allowed.";
    case JSON_TOO_MUCH_NESTING:
      return "Too much nesting.";
    case JSON_UNEXPECTED_DATA_AFTER_ROOT:
      return "Unexpected data after root element.";
    case JSON_UNSUPPORTED_ENCODING:
      return "Unsupported encoding. JSON must be UTF-8.";
    case JSON_UNQUOTED_DICTIONARY_KEY:
      return "Dictionary keys must be quoted.";
    case JSON_TOO_LARGE:
      return "Input string is too large (>2GB).";
    // A new error code without its own case ends up here and gets an empty text.
    default:
      return std::string();
  }
}

}  // namespace base
