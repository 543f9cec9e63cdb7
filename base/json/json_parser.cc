/*
 * Turns JSON text into a Value by recursive descent. GetNextToken skips whitespace and comments
 * and names the next token from its first byte without consuming it; ParseToken then picks the
 * method that does consume it, and objects and arrays come back to it for their contents. These
 * methods share the cursor index_, the line counters behind error positions, the nesting depth and
 * two stacks of finished children. A method that fails returns nullopt or false, and its callers
 * pass that straight up. Parse resets the cursor, counters and error before each text.
 */
#include "base/json/json_parser.h"

#include <cmath>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/stringprintf.h"
#include "base/strings/utf_string_conversion_utils.h"

namespace base {

namespace {

// Positions and sizes are kept as int, so a longer text could not be indexed.
constexpr int kMaxInputSize = 0x7FFFFFFF;
constexpr uint32_t kUnicodeReplacementCharacter = 0xFFFD;

// Surrogates, U+FDD0-U+FDEF and the code points ending in FFFE or FFFF are
// not characters; control characters, NUL among them, are.
bool IsValidCharacter(uint32_t c) {
  // The mask clears the lowest bit and the plane, so 0x1FFFE and 0x1FFFF both give 0xFFFE and are
  // refused by one test.
  return c < 0xD800 || (c >= 0xE000 && c < 0xFDD0) ||
         (c >= 0xFDF0 && c <= 0x10FFFF && (c & 0xFFFE) != 0xFFFE);
}

// An ASCII byte that a string takes as it is.
bool IsPlainAscii(char c) {
  // Plain char may be signed: without the cast a byte such as 0xC3 would be negative and pass as
  // below 0x80.
  const unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x80 && byte != '"' && byte != '\\';
}

bool IsHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }

bool IsLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Restores the parser's depth on every way out of an object or array.
class DepthGuard {
 public:
  // The count goes up before the caller tests the limit, so the decrement matches even when the
  // container is refused.
  explicit DepthGuard(int* depth) : depth_(depth) { ++*depth_; }
  ~DepthGuard() { --*depth_; }

 private:
  int* depth_;
};

}  // namespace

// Until owned_ exists, the result is only a length over the input from start_, so c must be the
// next input byte itself. A decoded escape needs Convert first.
void JSONStringBuilder::AppendAscii(char c) {
  if (owned_)
    owned_->push_back(c);
  else
    ++length_;
}

void JSONStringBuilder::AppendAsciiRun(const char* run, size_t length) {
  if (owned_)
    owned_->append(run, length);
  else
    length_ += length;
}

// Always switches to the owned buffer, so a string with a non-ASCII character is copied from that
// point on.
void JSONStringBuilder::AppendBytes(const char* bytes, size_t length) {
  Convert();
  owned_->append(bytes, length);
}

void JSONStringBuilder::AppendCodePoint(uint32_t code_point) {
  Convert();
  AppendUTF8Character(code_point, &*owned_);
}

// Copies the length_ bytes accepted so far. Later calls do nothing, so callers need not check
// which form is in use.
void JSONStringBuilder::Convert() {
  if (!owned_) owned_.emplace(start_, length_);
}

// Moves the owned text out, so the builder is finished after this call.
std::string JSONStringBuilder::TakeString() {
  if (owned_) return std::move(*owned_);
  return std::string(start_, length_);
}

JSONParser::JSONParser(int options, int max_depth)
    : options_(options), max_depth_(max_depth) {
  CHECK(max_depth <= JSONReader::kStackMaxDepth);
}

JSONParser::~JSONParser() = default;

std::optional<Value> JSONParser::Parse(std::string_view input) {
  input_ = input;
  index_ = 0;
  depth_ = 0;
  line_ = 1;
  line_start_ = 0;
  error_code_ = error_line_ = error_column_ = 0;
  key_path_.clear();

  if (input.size() > static_cast<size_t>(kMaxInputSize)) {
    size_ = 0;
    SetError(JSONReader::JSON_TOO_LARGE, 0);
    return std::nullopt;
  }
  size_ = static_cast<int>(input.size());

  // A leading UTF-8 byte order mark is optional, so the result is ignored.
  MatchAndConsume("\xEF\xBB\xBF");

  std::optional<Value> root = ParseNextToken();
  if (!root) return std::nullopt;
  // Whitespace and comments may follow the root, but a second value, as in "{} {}", may not.
  if (GetNextToken() != T_END_OF_INPUT) {
    SetError(JSONReader::JSON_UNEXPECTED_DATA_AFTER_ROOT, 1);
    return std::nullopt;
  }
  return root;
}

std::string JSONParser::GetErrorMessage() const {
  return FormatErrorMessage(error_line_, error_column_,
                            JSONReader::ErrorText(error_code_));
}

// static
std::string JSONParser::FormatErrorMessage(int line, int column,
                                           const std::string& description) {
  // Both are zero when no error position was recorded; the description then stands alone.
  if (line || column)
    return StringPrintf("Line: %i, column: %i, %s", line, column,
                        description.c_str());
  return description;
}

// Written so that it cannot overflow near the 2 GB limit of the text.
bool JSONParser::CanConsume(int count) const { return count <= size_ - index_; }

// Leaves index_ on the token's first byte, so a repeated call gives the same token and whoever
// handles it must step over it. One byte decides: "tax" gives T_BOOL_TRUE here and is refused
// later by ConsumeLiteral.
JSONParser::Token JSONParser::GetNextToken() {
  SkipWhitespace();
  if (index_ >= size_) return T_END_OF_INPUT;
  switch (input_[index_]) {
    case '{':
      return T_OBJECT_BEGIN;
    case '}':
      return T_OBJECT_END;
    case '[':
      return T_ARRAY_BEGIN;
    case ']':
      return T_ARRAY_END;
    case '"':
      return T_STRING;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return T_NUMBER;
    case 't':
      return T_BOOL_TRUE;
    case 'f':
      return T_BOOL_FALSE;
    case 'n':
      return T_NULL;
    case ',':
      return T_LIST_SEPARATOR;
    case ':':
      return T_OBJECT_PAIR_SEPARATOR;
    default:
      return T_INVALID_TOKEN;
  }
}

void JSONParser::SkipWhitespace() {
  while (index_ < size_) {
    const char c = input_[index_];
    switch (c) {
      case ' ':
      case '\t':
        ++index_;
        break;
      case '\r':
      case '\n':
        // Holds the position of the break itself, so the first byte of the next line is at
        // distance 1. In CR LF both bytes move it, and it ends on the LF.
        line_start_ = index_;
        // CR LF is one line break.
        if (!(c == '\n' && index_ > 0 && input_[index_ - 1] == '\r')) ++line_;
        ++index_;
        break;
      case '/':
        // A slash that opens no comment stays in place, and GetNextToken then reports it as an
        // invalid token.
        if (!SkipComment()) return;
        break;
      default:
        return;
    }
  }
}

bool JSONParser::SkipComment() {
  if (!CanConsume(2)) return false;
  const char next = input_[index_ + 1];
  if (next == '/') {
    index_ += 2;
    for (; index_ < size_; ++index_) {
      // The line break is left for SkipWhitespace, which counts it.
      if (input_[index_] == '\n' || input_[index_] == '\r') return true;
    }
    return false;
  }
  if (next == '*') {
    index_ += 2;
    // The '*' of the opening pair does not count: "/*/" is not closed.
    char previous = '\0';
    while (index_ < size_) {
      const char c = input_[index_++];
      if (previous == '*' && c == '/') return true;
      previous = c;
    }
    return false;
  }
  return false;
}

std::optional<Value> JSONParser::ParseNextToken() {
  return ParseToken(GetNextToken());
}

// Takes a token that was already read, so ParseArray can test it for the closing bracket first and
// then hand it on. A separator, a stray closing bracket or the end of input is an error here.
std::optional<Value> JSONParser::ParseToken(Token token) {
  switch (token) {
    case T_OBJECT_BEGIN:
      return ParseObject();
    case T_ARRAY_BEGIN:
      return ParseArray();
    case T_STRING:
      return ConsumeStringValue();
    case T_NUMBER:
      return ParseNumber();
    case T_BOOL_TRUE:
    case T_BOOL_FALSE:
    case T_NULL:
      return ConsumeLiteral();
    default:
      SetError(JSONReader::JSON_UNEXPECTED_TOKEN, 1);
      return std::nullopt;
  }
}

std::optional<Value> JSONParser::ParseObject() {
  ++index_;  // '{'
  DepthGuard depth_guard(&depth_);
  // The outermost container has depth 1, so a limit of 3 admits "[[]]" and refuses "[[[]]]".
  if (depth_ >= max_depth_) {
    SetError(JSONReader::JSON_TOO_MUCH_NESTING, 0);
    return std::nullopt;
  }

  // Nested objects share member_stack_; this object's members lie from first_member upwards. In
  // {"a":1,"b":{"c":2}} the inner object starts at index 1, above "a", and removes "c" before "b"
  // is pushed.
  const size_t first_member = member_stack_.size();
  // Only while duplicates are reported: each key seen, with whether one of
  // its values was an object, and where a key given twice was reported.
  std::map<std::string, bool> seen_keys;
  // Maps a key to its index in duplicate_keys_, which stays right while nested objects append
  // reports of their own.
  std::map<std::string, size_t> reported_keys;
  Token token = GetNextToken();
  while (token != T_OBJECT_END) {
    if (token != T_STRING) {
      SetError(JSONReader::JSON_UNQUOTED_DICTIONARY_KEY, 1);
      return std::nullopt;
    }
    std::string key;
    if (!ConsumeStringRaw(&key)) return std::nullopt;

    if (GetNextToken() != T_OBJECT_PAIR_SEPARATOR) {
      SetError(JSONReader::JSON_SYNTAX_ERROR, 1);
      return std::nullopt;
    }
    ++index_;  // ':'

    if (duplicate_keys_) {
      // An existing entry is left alone, so seen->second tells whether an earlier value was an
      // object. A key given three times is still reported once.
      const auto [seen, first] = seen_keys.try_emplace(key, false);
      if (!first && !reported_keys.count(key)) {
        std::string path;
        // The path holds the enclosing keys only: the second "b" in {"a":{"b":1,"b":2}} is
        // reported as "a.b". Arrays add nothing to it.
        for (const std::string& outer : key_path_) path += outer + ".";
        reported_keys.emplace(key, duplicate_keys_->size());
        duplicate_keys_->push_back(JSONDuplicateKey{path + key, seen->second});
      }
      key_path_.push_back(key);
    }
    std::optional<Value> value = ParseNextToken();
    // Popped before the failure test, so that each push has its pop.
    if (duplicate_keys_) key_path_.pop_back();
    if (!value) return std::nullopt;
    if (duplicate_keys_ && value->is_dict()) {
      // An object after the report, or before it, makes it a section
      // given twice.
      seen_keys[key] = true;
      if (const auto reported = reported_keys.find(key);
          reported != reported_keys.end())
        (*duplicate_keys_)[reported->second].object = true;
    }
    // Repeated keys are pushed as well, in input order; the loop drops none of them.
    member_stack_.emplace_back(std::move(key),
                               std::make_unique<Value>(std::move(*value)));

    token = GetNextToken();
    if (token == T_LIST_SEPARATOR) {
      ++index_;
      token = GetNextToken();
      // Only reached after a comma, so "{}" is accepted without the option while {"a":1,} is not.
      if (token == T_OBJECT_END && !(options_ & JSON_ALLOW_TRAILING_COMMAS)) {
        SetError(JSONReader::JSON_TRAILING_COMMA, 1);
        return std::nullopt;
      }
    } else if (token != T_OBJECT_END) {
      SetError(JSONReader::JSON_SYNTAX_ERROR, 0);
      return std::nullopt;
    }
  }
  ++index_;  // '}'
  // The members must be moved out before the stack is cut back, since the resize destroys their
  // slots.
  Value::DictStorage members(
      std::make_move_iterator(member_stack_.begin() + first_member),
      std::make_move_iterator(member_stack_.end()));
  member_stack_.resize(first_member);
  return Value(std::move(members));
}

std::optional<Value> JSONParser::ParseArray() {
  ++index_;  // '['
  DepthGuard depth_guard(&depth_);
  if (depth_ >= max_depth_) {
    SetError(JSONReader::JSON_TOO_MUCH_NESTING, 0);
    return std::nullopt;
  }

  // Works like member_stack_: in [1,[2,3]] the inner array starts at index 1, takes 2 and 3 off
  // again, and is then pushed as one element.
  const size_t first_element = element_stack_.size();
  Token token = GetNextToken();
  while (token != T_ARRAY_END) {
    std::optional<Value> element = ParseToken(token);
    // No new error is set here, so a position recorded deeper down is kept.
    if (!element) return std::nullopt;
    element_stack_.push_back(std::move(*element));

    token = GetNextToken();
    if (token == T_LIST_SEPARATOR) {
      ++index_;
      token = GetNextToken();
      if (token == T_ARRAY_END && !(options_ & JSON_ALLOW_TRAILING_COMMAS)) {
        SetError(JSONReader::JSON_TRAILING_COMMA, 1);
        return std::nullopt;
      }
    } else if (token != T_ARRAY_END) {
      SetError(JSONReader::JSON_SYNTAX_ERROR, 1);
      return std::nullopt;
    }
  }
  ++index_;  // ']'
  Value::ListStorage elements(
      std::make_move_iterator(element_stack_.begin() + first_element),
      std::make_move_iterator(element_stack_.end()));
  element_stack_.resize(first_element);
  return Value(std::move(elements));
}

std::optional<Value> JSONParser::ConsumeStringValue() {
  std::string text;
  if (!ConsumeStringRaw(&text)) return std::nullopt;
  return Value(std::move(text));
}

// Reads from the opening quote through the closing one. Plain ASCII only lengthens the builder's
// view of the input, and the first escape or non-ASCII character switches it to a buffer of its
// own. On failure *out is left untouched.
bool JSONParser::ConsumeStringRaw(std::string* out) {
  ++index_;  // The opening quote.
  JSONStringBuilder builder(input_.data() + index_);
  const bool replace_invalid =
      (options_ & JSON_REPLACE_INVALID_CHARACTERS) != 0;

  while (index_ < size_) {
    const unsigned char byte = static_cast<unsigned char>(input_[index_]);
    if (byte == '"') {
      ++index_;
      *out = builder.TakeString();
      return true;
    }
    if (byte == '\\') {
      // From here the result differs from the input bytes, so the text so far must be copied
      // before anything decoded is added.
      builder.Convert();
      // Both the backslash and the letter after it must be there before the letter is read.
      if (!CanConsume(2)) {
        SetError(JSONReader::JSON_INVALID_ESCAPE, 0);
        return false;
      }
      const char letter = input_[index_ + 1];
      index_ += 2;
      switch (letter) {
        case '"':
        case '\\':
        case '/':
          builder.AppendAscii(letter);
          break;
        case 'b':
          builder.AppendAscii('\b');
          break;
        case 'f':
          builder.AppendAscii('\f');
          break;
        case 'n':
          builder.AppendAscii('\n');
          break;
        case 'r':
          builder.AppendAscii('\r');
          break;
        case 't':
          builder.AppendAscii('\t');
          break;
        case 'v':
          builder.AppendAscii('\v');
          break;
        case 'x':
          if (!ReadHexEscape(&builder)) {
            SetError(JSONReader::JSON_INVALID_ESCAPE, -2);
            return false;
          }
          break;
        case 'u':
          if (!ReadUnicodeEscape(&builder)) {
            SetError(JSONReader::JSON_INVALID_ESCAPE, 0);
            return false;
          }
          break;
        default:
          SetError(JSONReader::JSON_INVALID_ESCAPE, 0);
          return false;
      }
      continue;
    }
    if (byte < 0x80) {
      // Every ASCII byte, control characters and NUL included, is allowed:
      // take the whole run up to the next quote, escape or non-ASCII byte.
      const int run_start = index_;
      // The first byte is already known to be plain, so a run has at least one byte and the outer
      // loop always advances.
      do {
        ++index_;
      } while (index_ < size_ && IsPlainAscii(input_[index_]));
      builder.AppendAsciiRun(input_.data() + run_start, index_ - run_start);
      continue;
    }

    const int start = index_;
    uint32_t code_point = 0;
    if (!ReadUTF8Character(input_.data(), size_, &index_, &code_point) ||
        !IsValidCharacter(code_point)) {
      // Without the replace option, malformed UTF-8 and noncharacters fail the whole parse.
      if (!replace_invalid) {
        SetError(JSONReader::JSON_UNSUPPORTED_ENCODING, 1);
        return false;
      }
      builder.AppendCodePoint(kUnicodeReplacementCharacter);
    } else {
      // ReadUTF8Character leaves index_ on the character's last byte, hence the + 1 here and the
      // step below. A two-byte character at 10 leaves index_ at 11, which gives a length of 2.
      builder.AppendBytes(input_.data() + start, index_ - start + 1);
    }
    ++index_;
  }
  // The text ran out before a closing quote.
  SetError(JSONReader::JSON_SYNTAX_ERROR, 0);
  return false;
}

// The two digits name a code point, not a raw byte: \xE9 is added as U+00E9, which takes two bytes
// in UTF-8.
bool JSONParser::ReadHexEscape(JSONStringBuilder* builder) {
  if (!CanConsume(2)) return false;
  int value = 0;
  const bool converted = HexStringToInt(input_.substr(index_, 2), &value);
  index_ += 2;
  if (!converted || value < 0 || !IsValidCharacter(value)) return false;
  builder->AppendCodePoint(static_cast<uint32_t>(value));
  return true;
}

// Called with index_ just after the "u". Characters above U+FFFF need two escapes in a row, a high
// surrogate and then a low one.
bool JSONParser::ReadUnicodeEscape(JSONStringBuilder* builder) {
  auto read_four = [this](uint32_t* out) {
    if (!CanConsume(4)) return false;
    int value = 0;
    const bool converted = HexStringToInt(input_.substr(index_, 4), &value);
    index_ += 4;
    *out = static_cast<uint32_t>(value);
    return converted;
  };

  uint32_t code_point = 0;
  if (!read_four(&code_point)) return false;

  if (IsHighSurrogate(code_point)) {
    if (!MatchAndConsume("\\u")) return false;
    uint32_t low = 0;
    if (!read_four(&low) || !IsLowSurrogate(low)) return false;
    code_point = 0x10000 + (code_point - 0xD800) * 0x400 + (low - 0xDC00);
    if (!IsValidCharacter(code_point)) return false;
  } else if (IsLowSurrogate(code_point)) {
    return false;
  } else if (!IsValidCharacter(code_point)) {
    if (!(options_ & JSON_REPLACE_INVALID_CHARACTERS)) return false;
    code_point = kUnicodeReplacementCharacter;
  }
  builder->AppendCodePoint(code_point);
  return true;
}

// Needs at least one digit. The integer part forbids leading zeros, so "0" passes and "01" does
// not, while the fraction in "1.05" and the exponent may start with zero.
bool JSONParser::ReadDigits(bool allow_leading_zero) {
  const int start = index_;
  while (index_ < size_ && input_[index_] >= '0' && input_[index_] <= '9')
    ++index_;
  const int count = index_ - start;
  if (count == 0) return false;
  return allow_leading_zero || count == 1 || input_[start] != '0';
}

std::optional<Value> JSONParser::ParseNumber() {
  const int start = index_;
  if (input_[index_] == '-') ++index_;

  if (!ReadDigits(false)) {
    SetError(JSONReader::JSON_SYNTAX_ERROR, 1);
    return std::nullopt;
  }
  if (index_ < size_ && input_[index_] == '.') {
    ++index_;
    if (!ReadDigits(true)) {
      SetError(JSONReader::JSON_SYNTAX_ERROR, 1);
      return std::nullopt;
    }
  }
  if (index_ < size_ && (input_[index_] == 'e' || input_[index_] == 'E')) {
    ++index_;
    if (index_ < size_ && (input_[index_] == '-' || input_[index_] == '+'))
      ++index_;
    if (!ReadDigits(true)) {
      SetError(JSONReader::JSON_SYNTAX_ERROR, 1);
      return std::nullopt;
    }
  }

  // Peek at what follows; the skipped whitespace is skipped (and its line
  // breaks counted) again by the caller, so the position is put back.
  const int end = index_;
  const int line = line_;
  const int line_start = line_start_;
  // A number must be followed by a separator, a closing bracket or the end of input, so "12abc"
  // and "1 2" fail here.
  switch (GetNextToken()) {
    case T_OBJECT_END:
    case T_ARRAY_END:
    case T_LIST_SEPARATOR:
    case T_END_OF_INPUT:
      index_ = end;
      line_ = line;
      line_start_ = line_start;
      break;
    default:
      SetError(JSONReader::JSON_SYNTAX_ERROR, 1);
      return std::nullopt;
  }

  const std::string_view text = input_.substr(start, end - start);
  int int_value = 0;
  // Integers that fit an int stay ints; text the conversion refuses, such as "1.5", goes on to
  // become a double.
  if (StringToInt(text, &int_value)) return Value(int_value);
  // The text already follows the number grammar, so a failed conversion is
  // a range error: an overflow (infinite) fails the parse, while an
  // underflow keeps its finite value (0 or a subnormal) as any JSON reader
  // would.
  double double_value = 0.0;
  StringToDouble(text, &double_value);
  if (std::isfinite(double_value)) return Value(double_value);
  return std::nullopt;
}

// Compares only the bytes of the word. In "[truex]" the literal matches, and ParseArray then fails
// on the "x".
std::optional<Value> JSONParser::ConsumeLiteral() {
  if (MatchAndConsume("true")) return Value(true);
  if (MatchAndConsume("false")) return Value(false);
  if (MatchAndConsume("null")) return Value();
  SetError(JSONReader::JSON_SYNTAX_ERROR, 1);
  return std::nullopt;
}

// On a mismatch index_ stays where it was, so alternatives can be tried one after another.
bool JSONParser::MatchAndConsume(std::string_view text) {
  const int length = static_cast<int>(text.size());
  if (!CanConsume(length) || input_.substr(index_, length) != text)
    return false;
  index_ += length;
  return true;
}

// The column counts bytes, not characters, from line_start_. Call it while index_ is still at the
// fault, because the position is taken at once; a later call replaces it.
void JSONParser::SetError(int code, int column_adjust) {
  error_code_ = code;
  error_line_ = line_;
  error_column_ = index_ - line_start_ + column_adjust;
}

}  // namespace base
