// `expression::Expression`: a parsed formula (its token allocator and root
// token). The engine knows nothing about the host: a `LexerDelegate` and a
// `ParserDelegate` recognise and make the host's names.
//
// Formula syntax: numbers (digits with at most one '.'; no sign or
// exponent), string literals in double quotes (no escapes), names, calls of
// the built-in functions (functions.h), groups in parentheses, unary '-'
// and '!', and the binary operators by rising priority: = < > <= >=, then +
// -, then * /, then ^.
//
// Owned by its user; one thread, no locks.

#ifndef SERVER_ITEMS_EXPRESSION_EXPRESSION_H_
#define SERVER_ITEMS_EXPRESSION_EXPRESSION_H_

#include <cstddef>
#include <stdexcept>
#include <string>

#include "server/items/expression/allocator.h"
#include "server/items/expression/lexer.h"
#include "server/items/expression/parser.h"
#include "server/items/expression/token.h"
#include "server/items/expression/value.h"

namespace expression {

// A formula that does not parse: what() is the lexer's or parser's text,
// `offset` the byte of the formula where the lexeme it stopped at begins
// (the text's length when it stopped at the end).
class ParseError : public std::runtime_error {
 public:
  ParseError(const std::string& what, size_t offset)
      : std::runtime_error(what), offset_(offset) {}

  size_t offset() const { return offset_; }

 private:
  size_t offset_;
};

class Expression {
 public:
  Expression() = default;
  Expression(Expression&&) noexcept = default;
  Expression& operator=(Expression&&) noexcept = default;

  // Parses the NUL-terminated `text` and, on success, replaces the tree.
  // On failure it throws ParseError with the lexer's or parser's text
  // ("expression expected" when text follows a complete expression) and
  // keeps the previous tree.
  void Parse(const char* text, LexerDelegate& lexer_delegate,
             ParserDelegate& parser_delegate);
  // The same with the base delegates: no names of a host.
  void Parse(const char* text);

  // The value of the tree; "expression expected" before a successful
  // parse. Throws as `Token::Evaluate`.
  Value Evaluate() const;

  // Null before a successful parse.
  const Token* root() const { return root_; }

 private:
  // The root first: it is read for every evaluation, the allocator only
  // when parsing.
  Token* root_ = nullptr;
  Allocator allocator_;
};

}  // namespace expression

#endif  // SERVER_ITEMS_EXPRESSION_EXPRESSION_H_
