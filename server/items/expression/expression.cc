/*
 * Parses formula text into a tree of tokens and evaluates it from the root. Parsing works on
 * locals and replaces the members only at the end, so a failed parse leaves the previous
 * expression usable.
 */
#include "server/items/expression/expression.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace expression {

void Expression::Parse(const char* text, LexerDelegate& lexer_delegate,
                       ParserDelegate& parser_delegate) {
  // Lexemes count their text in 32 bits.
  if (std::strlen(text) >
      static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw ParseError("expression too complex", 0);

  Allocator allocator;
  Lexer lexer(text, lexer_delegate);
  Parser parser(lexer, allocator, parser_delegate);
  Token* root = nullptr;
  try {
    root = parser.Parse();
  } catch (const std::runtime_error& e) {
    // The parser's own position wins over the current lexeme; a pointer to text + 4 is reported as
    // offset 4.
    const char* at =
        parser.failed_at() ? parser.failed_at() : lexer.lexeme_start();
    throw ParseError(e.what(), static_cast<size_t>(at - text));
  }
  if (!root) {
    throw ParseError("expression expected",
                     static_cast<size_t>(lexer.lexeme_start() - text));
  }
  // Moving the allocator keeps block addresses, so root stays valid. It also frees the old tokens,
  // so root_ must change with it.
  allocator_ = std::move(allocator);
  root_ = root;
}

void Expression::Parse(const char* text) {
  LexerDelegate lexer_delegate;
  ParserDelegate parser_delegate;
  Parse(text, lexer_delegate, parser_delegate);
}

Value Expression::Evaluate() const {
  if (!root_) throw std::runtime_error("expression expected");
  return root_->Evaluate();
}

}  // namespace expression
