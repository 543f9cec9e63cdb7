// The parser of the formula language (precedence climbing, one lexeme of
// look-ahead) and `expression::ParserDelegate`, the hook through which the
// host turns its own lexemes (names, "true", "false") into leaf tokens and
// chooses the functions a call may name.
//
// Binary operators are left-associative, '^' included; unary '-' and '!'
// bind tighter than any binary operator. Nesting is bounded: a formula whose
// tree, or whose nesting of groups, calls and unary operators, is deeper
// than `kMaxDepth` is refused with "expression too complex", so neither
// parsing nor evaluation can exhaust the stack (a sum of `kMaxDepth` terms
// still parses). A parser lives for one parse on the parsing thread.

#ifndef SERVER_ITEMS_EXPRESSION_PARSER_H_
#define SERVER_ITEMS_EXPRESSION_PARSER_H_

#include <cstdint>

#include "server/items/expression/allocator.h"
#include "server/items/expression/lexer.h"
#include "server/items/expression/token.h"

namespace expression {

class Function;
class Parser;

// Sized so that parsing and evaluating the deepest accepted formula fits in
// a 1 MiB thread stack.
inline constexpr int kMaxDepth = 1000;

// The most arguments one call may have.
inline constexpr int32_t kMaxArguments = 256;

class ParserDelegate {
 public:
  virtual ~ParserDelegate();

  // A new leaf token for a lexeme that the parser does not handle itself
  // (names not followed by '(', 't', 'f', and anything else that stands
  // where an operand is due), or null. The base makes none.
  virtual Token* CreatePrimaryToken(Allocator& allocator, const Lexeme& lexeme,
                                    Parser& parser);

  // The function a call names, or null. The base searches the built-in
  // table.
  virtual const Function* FindFunction(const char* name, int32_t length);
};

class Parser {
 public:
  // All three outlive the parser.
  Parser(Lexer& lexer, Allocator& allocator, ParserDelegate& delegate);

  // The root of the whole text, or null when text follows a complete
  // expression. Throws std::runtime_error with the lexer's texts, "missing
  // ')'", "function was not found: <name>", "parameters expected: <count>",
  // "too many parameters", "unexpected primary token" or "expression too
  // complex".
  Token* Parse();

  const Lexeme& current() const { return current_; }
  // Where the lexeme that made the parse fail begins, when the parser
  // threw for one it had already passed; otherwise null and the failure
  // lies at `current`.
  const char* failed_at() const { return failed_at_; }

 private:
  void ReadNext();
  Token* ParseBinary(int32_t min_priority);
  Token* ParsePrimary();
  Token* ParseCall(const Lexeme& name);
  // `token`, unless its tree is too deep.
  Token* Checked(Token* token) const;

  Lexer& lexer_;
  Allocator& allocator_;
  ParserDelegate& delegate_;
  Lexeme current_;
  const char* failed_at_ = nullptr;
  // ParsePrimary calls in progress: the recursion of groups, calls and
  // unary operators.
  int depth_ = 0;
};

}  // namespace expression

#endif  // SERVER_ITEMS_EXPRESSION_PARSER_H_
