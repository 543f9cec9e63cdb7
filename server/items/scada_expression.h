// The formula engine bound to the server's items: `ScadaLexerDelegate`
// recognises item references and the words "true" and "false",
// `ScadaExpression` (the parser delegate) collects the referenced items and
// evaluates the formula over their last values, and `ParseItemNodeId`
// resolves a text that is one item reference.
//
// Item references: a plain one starts with '_', a Latin letter or '?' and
// goes on over '_', '.', '!', those letters and the digits (TS.12,
// TS.12!Name); a braced one runs from '{' to the first '}' and may hold any
// other characters ({Pump 1}). Bytes from 0x80 up are letters only inside
// braces, whatever the process locale says.
//
// io thread; no locks.

#ifndef SERVER_ITEMS_SCADA_EXPRESSION_H_
#define SERVER_ITEMS_SCADA_EXPRESSION_H_

#include <cstddef>
#include <string>
#include <vector>

#include "core/data_value.h"
#include "core/node_id.h"
#include "core/variant.h"
#include "server/items/expression/expression.h"

class ScadaExpression;

class ScadaLexerDelegate : public expression::LexerDelegate {
 public:
  // expression::LexerDelegate: a reference gives a name lexeme ('m') whose
  // text is the reference as written, braces included; "true" and "false"
  // in any case give 't' and 'f'. Throws std::runtime_error "no ending
  // bracket" for a '{' without its '}'.
  void ReadLexeme(expression::Lexeme& lexeme,
                  expression::Lexer& lexer) override;
};

// The constant of "true" or "false".
class BoolToken final : public expression::Token {
 public:
  explicit BoolToken(bool value) : value_(value) {}
  expression::Value Evaluate() const override { return value_ ? 1.0 : 0.0; }

 private:
  const bool value_;
};

// One occurrence of an item reference: the value of its item record.
// BOOL gives 1 or 0; INT32 and DOUBLE their number; INT64 its low 32 bits
// read as a signed number; STRING its text up to the first NUL; an array of
// those kinds throws std::bad_variant_access; every other kind gives 0.
class ItemToken final : public expression::Token {
 public:
  ItemToken(const ScadaExpression& expression, size_t index)
      : expression_(expression), index_(index) {}
  expression::Value Evaluate() const override;

  size_t index() const { return index_; }

 private:
  const ScadaExpression& expression_;
  const size_t index_;
};

class ScadaExpression : public expression::ParserDelegate {
 public:
  struct ItemRecord {
    // The last value received; EMPTY until the first one. First: every
    // value and every evaluation reads it, the name only at start.
    scada::DataValue value;
    // The reference exactly as written, braces included.
    std::string name;
  };

  ScadaExpression();
  ~ScadaExpression() override;

  // Its tokens point at it.
  ScadaExpression(const ScadaExpression&) = delete;
  ScadaExpression& operator=(const ScadaExpression&) = delete;

  // Parses `text` (NUL-terminated) and, on success, replaces the formula
  // and its item records. Throws std::runtime_error as
  // `expression::Expression::Parse` and "no ending bracket"; the previous
  // formula and records are kept then.
  void Parse(const char* text);

  // True when the whole formula is one item reference; `name` is then its
  // text as written.
  bool IsSingleItem(std::string& name) const;

  // EMPTY while any record has no value yet; otherwise the formula's number
  // as a DOUBLE. Throws std::runtime_error "bad type_" (a string where a
  // number is needed, a string result) and std::bad_variant_access (an
  // array item value).
  scada::Variant Evaluate() const;

  // One record per occurrence, in the order the parser met them.
  const std::vector<ItemRecord>& items() const { return items_; }
  std::vector<ItemRecord>& items() { return items_; }

  // expression::ParserDelegate:
  expression::Token* CreatePrimaryToken(expression::Allocator& allocator,
                                        const expression::Lexeme& lexeme,
                                        expression::Parser& parser) override;

 private:
  std::vector<ItemRecord> items_;
  expression::Expression expression_;
};

// True when `text` is exactly one item reference that names a node: braces
// are removed, and the rest goes to scada::NodeIdFromScadaString, whose id
// is stored in `node_id`.
bool ParseItemNodeId(const std::string& text, scada::NodeId& node_id);

// `name` without its surrounding braces, if it has them.
std::string StripItemBraces(const std::string& name);

#endif  // SERVER_ITEMS_SCADA_EXPRESSION_H_
