/*
 * Evaluates the tree bottom-up and shows its nodes to visitors. Each operator evaluates its
 * operands first and combines the resulting values; type errors surface as exceptions from Value.
 * Traverse covers one level only, so a walk over the whole tree is up to the visitor.
 */
#include "server/items/expression/token.h"

#include <cmath>

#include "server/items/expression/lexer.h"

namespace expression {

void Token::Traverse(Visitor visitor, void* user_data) const {
  // The visitor gets the token itself too, so one that calls Traverse again on each token it
  // receives would never end.
  visitor(*this, user_data);
}

Value LexStr::Evaluate() const { return Value::String(text_, length_); }

void LexLP::Traverse(Visitor visitor, void* user_data) const {
  visitor(*this, user_data);
  visitor(*operand_, user_data);
}

Value OperUna::Evaluate() const {
  const double x = operand_->Evaluate().number();
  if (op_ == '-') return -x;
  // Logical not: true (1) for everything below eps, NaN included.
  return x >= kEpsilon ? 0.0 : 1.0;
}

void OperUna::Traverse(Visitor visitor, void* user_data) const {
  visitor(*this, user_data);
  visitor(*operand_, user_data);
}

Value OperBin::Evaluate() const {
  // Both sides are evaluated before the operator is looked at, so an error in either one
  // propagates.
  const Value left = left_->Evaluate();
  const Value right = right_->Evaluate();
  switch (code_) {
    case '+':
      // A string added to a number falls through to number(), which throws.
      if (left.is_string() && right.is_string())
        return Value::Concatenate(left, right);
      return left.number() + right.number();
    case '-':
      return left.number() - right.number();
    case '*':
      return left.number() * right.number();
    case '/':
      return left.number() / right.number();
    case '^':
      return std::pow(left.number(), right.number());
    case '=':
      return Equal(left, right) ? 1.0 : 0.0;
    case '<':
      return left < right ? 1.0 : 0.0;
    case '>':
      return left > right ? 1.0 : 0.0;
    case kLessEqual:
      // Computed as "not greater", so a NaN operand gives 1.
      return left > right ? 0.0 : 1.0;
    case kGreaterEqual:
      return left < right ? 0.0 : 1.0;
    default:
      ThrowBadType();
  }
}

void OperBin::Traverse(Visitor visitor, void* user_data) const {
  visitor(*this, user_data);
  visitor(*left_, user_data);
  visitor(*right_, user_data);
}

}  // namespace expression
