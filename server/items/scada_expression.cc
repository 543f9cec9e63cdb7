/*
 * Turns formula text into tokens bound to item records and computes the result from the values in
 * those records. During a parse the lexer delegate cuts references out of the text, and the parser
 * delegate appends a record for each and returns a token that holds the record's index. The caller
 * then writes values into the records, and evaluation reads them back through the tokens. So
 * between parses the values may change, but the number and order of the records must not. One
 * reference can also be resolved to a node id without building a formula.
 */
#include "server/items/scada_expression.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>

namespace {

// Letters of a plain reference: the 52 Latin letters and '?'.
bool IsItemLetter(unsigned char c) {
  return expression::IsAsciiAlpha(c) || c == '?';
}

bool IsItemStart(unsigned char c) { return c == '_' || IsItemLetter(c); }

bool IsItemChar(unsigned char c) {
  // Digits, '.' and '!' continue a reference but cannot start one, so "12" is not taken for an
  // item.
  return IsItemStart(c) || c == '.' || c == '!' || expression::IsAsciiDigit(c);
}

expression::Value StringOf(const std::string& text) {
  // Up to the first NUL, as a C string would read it.
  const size_t length = std::min(text.size(), std::strlen(text.c_str()));
  return expression::Value::String(
      text.data(),
      static_cast<int32_t>(std::min<size_t>(length, INT32_MAX)));
}

}  // namespace

void ScadaLexerDelegate::ReadLexeme(expression::Lexeme& lexeme,
                                    expression::Lexer& lexer) {
  const char* begin = lexer.position();
  const char* end = begin;
  const unsigned char first = static_cast<unsigned char>(*begin);

  if (first == '{') {
    ++end;
    while (*end != '}') {
      // The NUL that ends the text is the only bound of this scan.
      if (*end == '\0') throw std::runtime_error("no ending bracket");
      ++end;
    }
    ++end;
  } else if (IsItemStart(first)) {
    ++end;
    while (IsItemChar(static_cast<unsigned char>(*end))) ++end;
  } else {
    // The lexeme and the position stay untouched, which leaves numbers, operators and the rest to
    // the lexer itself.
    return;
  }

  const int32_t length = static_cast<int32_t>(end - begin);
  lexeme = expression::Lexeme();
  lexeme.valid = true;
  // Points into the parsed text without a copy, so the text must outlive the lexeme.
  lexeme.text = begin;
  lexeme.text_length = length;
  // The whole length is compared, braces included, so "truex" and "{true}" remain item names.
  if (expression::EqualsIgnoringAsciiCase(begin, length, "true"))
    lexeme.code = expression::kTrue;
  else if (expression::EqualsIgnoringAsciiCase(begin, length, "false"))
    lexeme.code = expression::kFalse;
  else
    lexeme.code = expression::kName;
  lexer.set_position(end);
}

namespace {

// Every kind but DOUBLE; out of line, so that the common case stays small.
[[gnu::noinline]] expression::Value ConvertItemValue(
    const scada::Variant& value) {
  switch (value.type()) {
    case scada::Variant::BOOL:
      return value.get<bool>() ? 1.0 : 0.0;
    case scada::Variant::INT32:
      return value.get<int32_t>();
    // 0x100000005 gives 5, and 0xFFFFFFFF gives -1.
    case scada::Variant::INT64:
      // Only the low 32 bits, read as a signed number.
      return static_cast<int32_t>(
          static_cast<uint32_t>(value.get<int64_t>() & 0xFFFFFFFF));
    case scada::Variant::DOUBLE:
      return value.get<double>();
    case scada::Variant::STRING:
      return StringOf(value.get<std::string>());
    default:
      break;
  }
  // Arrays of the kinds converted above throw instead of passing as a number; arrays of other
  // kinds, such as INT8, fall through to 0.
  if (value.is_array()) {
    switch (value.element_type()) {
      case scada::Variant::BOOL:
      case scada::Variant::INT32:
      case scada::Variant::INT64:
      case scada::Variant::DOUBLE:
      case scada::Variant::STRING:
        throw std::bad_variant_access();
      default:
        break;
    }
  }
  return 0.0;
}

}  // namespace

expression::Value ItemToken::Evaluate() const {
  // Looked up by index on each evaluation, because the vector may reallocate while the parser is
  // still appending records.
  const scada::Variant& value = expression_.items()[index_].value.value;
  if (const double* number = value.get_if<double>()) return *number;
  return ConvertItemValue(value);
}

ScadaExpression::ScadaExpression() = default;

ScadaExpression::~ScadaExpression() = default;

void ScadaExpression::Parse(const char* text) {
  // The parse appends to `items_`, so it must start empty for the new tokens' indexes to count
  // from 0.
  std::vector<ItemRecord> previous = std::move(items_);
  items_.clear();
  try {
    ScadaLexerDelegate lexer_delegate;
    expression_.Parse(text, lexer_delegate, *this);
  } catch (...) {
    // The kept formula's tokens index the old records, so these must come back with it.
    items_ = std::move(previous);
    throw;
  }
}

bool ScadaExpression::IsSingleItem(std::string& name) const {
  const expression::Token* root = expression_.root();
  if (!root || items_.size() != 1) return false;
  int count = 0;
  root->Traverse(
      [](const expression::Token&, void* data) { ++*static_cast<int*>(data); },
      &count);
  // "-TS.12" has one record too, so the tree must also be a single token.
  if (count != 1 || !dynamic_cast<const ItemToken*>(root)) return false;
  name = items_.front().name;
  return true;
}

scada::Variant ScadaExpression::Evaluate() const {
  // Without this check an EMPTY value would be read as 0. Items in a branch not taken count as
  // well: "If(TS.5, TS.6, -1)" waits for TS.6 whatever TS.5 holds. A constant has no records and
  // passes at once.
  for (const ItemRecord& item : items_) {
    if (item.value.value.element_type() == scada::Variant::EMPTY)
      return scada::Variant();
  }
  return scada::Variant(expression_.Evaluate().number());
}

expression::Token* ScadaExpression::CreatePrimaryToken(
    expression::Allocator& allocator, const expression::Lexeme& lexeme,
    expression::Parser& parser) {
  switch (lexeme.code) {
    case expression::kTrue:
      return allocator.New<BoolToken>(true);
    case expression::kFalse:
      return allocator.New<BoolToken>(false);
    case expression::kName:
      // The record goes in first, so that `size() - 1` below is its index.
      items_.push_back(
          {scada::DataValue(),
           std::string(lexeme.text, static_cast<size_t>(lexeme.text_length))});
      return allocator.New<ItemToken>(*this, items_.size() - 1);
    default:
      return nullptr;
  }
}

std::string StripItemBraces(const std::string& name) {
  // The size check keeps `front()` and `back()` off an empty string; "{}" gives an empty name.
  if (name.size() > 1 && name.front() == '{' && name.back() == '}')
    return name.substr(1, name.size() - 2);
  return name;
}

bool ParseItemNodeId(const std::string& text, scada::NodeId& node_id) {
  // A NUL would end the text early and hide what follows it.
  if (text.find('\0') != std::string::npos) return false;
  std::string name;
  try {
    ScadaLexerDelegate delegate;
    expression::Lexer lexer(text.c_str(), delegate);
    const expression::Lexeme lexeme = lexer.Next();
    if (lexeme.code != expression::kName) return false;
    // Refuses anything after the reference, as in "TS.12 + 1".
    if (lexer.Next().code != expression::kEndOfText) return false;
    name.assign(lexeme.text, static_cast<size_t>(lexeme.text_length));
  } catch (const std::exception&) {
    return false;
  }
  scada::NodeId id = scada::NodeIdFromScadaString(StripItemBraces(name));
  if (id.IsNull()) return false;
  // Written only on success; on every false return the caller's id is unchanged.
  node_id = std::move(id);
  return true;
}
