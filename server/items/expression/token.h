// `expression::Token`: a node of a parsed formula tree, and the node classes
// of the language itself (numbers, string literals, groups, unary and binary
// operators). Function calls add their own classes (functions.h); leaves of
// the host's names come from the parser delegate.
//
// Tokens live in their expression's `Allocator` and are released all
// together with it; their destructors never run, so they hold nothing that
// needs one. Each token knows its depth in the tree (1 for a leaf, else 1 +
// the depth of its deepest operand): the parser refuses trees deeper than
// `kMaxDepth`, which bounds the recursion of `Evaluate` too.

#ifndef SERVER_ITEMS_EXPRESSION_TOKEN_H_
#define SERVER_ITEMS_EXPRESSION_TOKEN_H_

#include <algorithm>
#include <cstdint>

#include "server/items/expression/value.h"

namespace expression {

class Token {
 public:
  // Called with a token; `user_data` is passed through.
  using Visitor = void (*)(const Token& token, void* user_data);

  // The value of the subtree. Throws std::runtime_error "bad type_" on a
  // type error (and whatever leaves of the host throw).
  virtual Value Evaluate() const = 0;

  // Calls `visitor` with this token, then with each direct operand, without
  // descending further. The base is that of a leaf.
  virtual void Traverse(Visitor visitor, void* user_data) const;

  int depth() const { return depth_; }

 protected:
  Token() = default;
  explicit Token(int depth) : depth_(depth) {}
  // Not virtual: tokens are never destroyed one by one.
  ~Token() = default;

  // 1 + the deepest of `operands`.
  template <class... Operands>
  static int DepthOver(const Operands*... operands) {
    return 1 + std::max({operands->depth()...});
  }

 private:
  int depth_ = 1;
};

template <class T>
class ValueToken final : public Token {
 public:
  explicit ValueToken(T value) : value_(value) {}
  Value Evaluate() const override { return Value(value_); }
  T value() const { return value_; }

 private:
  const T value_;
};

// A string literal; its text is a copy in the allocator.
class LexStr final : public Token {
 public:
  LexStr(const char* text, int32_t length) : text_(text), length_(length) {}
  Value Evaluate() const override;

 private:
  const char* const text_;
  const int32_t length_;
};

// A parenthesised group.
class LexLP final : public Token {
 public:
  explicit LexLP(const Token* operand)
      : Token(DepthOver(operand)), operand_(operand) {}
  Value Evaluate() const override { return operand_->Evaluate(); }
  void Traverse(Visitor visitor, void* user_data) const override;

 private:
  const Token* const operand_;
};

// '-' (negation) or '!' (logical not) of a number.
class OperUna final : public Token {
 public:
  OperUna(char op, const Token* operand)
      : Token(DepthOver(operand)), op_(op), operand_(operand) {}
  Value Evaluate() const override;
  void Traverse(Visitor visitor, void* user_data) const override;

 private:
  const char op_;
  const Token* const operand_;
};

// A binary operator by its lexeme code: + - * / ^ = < > and 'l' ("<="),
// 'g' (">=").
class OperBin final : public Token {
 public:
  OperBin(int32_t code, const Token* left, const Token* right)
      : Token(DepthOver(left, right)), code_(code), left_(left), right_(right) {}
  Value Evaluate() const override;
  void Traverse(Visitor visitor, void* user_data) const override;

 private:
  const int32_t code_;
  const Token* const left_;
  const Token* const right_;
};

}  // namespace expression

#endif  // SERVER_ITEMS_EXPRESSION_TOKEN_H_
