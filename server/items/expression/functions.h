// The built-in functions of the formula language: `expression::Function`
// describes one, `FindFunction` searches the static table of all 17 (in
// this order: Or, And, Min, Max, Abs, Not, Sign, Sqrt, Sin, Cos, Tan, ASin,
// ACos, ATan, ATan2, BitXor, If). Each function makes the token of one call
// (a `TokenImpl` of its class) in the expression's allocator.
//
// The table is immutable and may be read from any thread.

#ifndef SERVER_ITEMS_EXPRESSION_FUNCTIONS_H_
#define SERVER_ITEMS_EXPRESSION_FUNCTIONS_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "server/items/expression/allocator.h"
#include "server/items/expression/token.h"
#include "server/items/expression/value.h"

namespace expression {

class Function {
 public:
  // The argument count of a function that takes any number.
  static constexpr int32_t kAnyCount = -1;

  // `name` is a literal that outlives the function.
  constexpr Function(const char* name, int32_t argument_count)
      : name_(name),
        name_length_(LengthOf(name)),
        argument_count_(argument_count) {}

  // The token of a call with `count` arguments (their pointers are copied),
  // allocated in `allocator`. The parser has checked the count.
  virtual Token* CreateToken(Allocator& allocator,
                             const Token* const* arguments,
                             int32_t count) const = 0;

  const char* name() const { return name_; }
  int32_t name_length() const { return name_length_; }
  int32_t argument_count() const { return argument_count_; }

 protected:
  // The functions are static objects, never deleted through this class.
  ~Function() = default;

 private:
  static constexpr int32_t LengthOf(const char* name) {
    int32_t length = 0;
    while (name[length] != '\0') ++length;
    return length;
  }

  const char* const name_;
  const int32_t name_length_;
  const int32_t argument_count_;
};

// The null-terminated table of the 17 built-in functions.
const Function* const* GetFunctionTable();

// The function whose name has `length` letters equal to `name`'s, ignoring
// ASCII case; null when there is none.
const Function* FindFunction(const char* name, int32_t length);

namespace functions {

// A function of one number.
class MathFunction1 final : public Function {
 public:
  using Math = double (*)(double);
  constexpr MathFunction1(const char* name, Math math)
      : Function(name, 1), math_(math) {}
  Token* CreateToken(Allocator& allocator, const Token* const* arguments,
                     int32_t count) const override;

  class TokenImpl;

 private:
  const Math math_;
};

// A function of two numbers.
class MathFunction2 final : public Function {
 public:
  using Math = double (*)(double, double);
  constexpr MathFunction2(const char* name, Math math)
      : Function(name, 2), math_(math) {}
  Token* CreateToken(Allocator& allocator, const Token* const* arguments,
                     int32_t count) const override;

  class TokenImpl;

 private:
  const Math math_;
};

// If(condition, then, else): evaluates only the branch it returns.
class ConditionalFunction final : public Function {
 public:
  explicit constexpr ConditionalFunction(const char* name) : Function(name, 3) {}
  Token* CreateToken(Allocator& allocator, const Token* const* arguments,
                     int32_t count) const override;

  class TokenImpl;
};

// The accumulators of Min and Max: the first of equal values is kept.
template <class T>
struct Min {
  const T& operator()(const T& accumulator, const T& argument) const {
    return argument < accumulator ? argument : accumulator;
  }
};
template <class T>
struct Max {
  const T& operator()(const T& accumulator, const T& argument) const {
    return accumulator < argument ? argument : accumulator;
  }
};

// A function of any number of values: every argument is evaluated, left to
// right, then they are folded with `Op` from the first one on. Logical ops
// give 1 or 0 per step.
template <class Op>
class VariadicFunction final : public Function {
 public:
  explicit constexpr VariadicFunction(const char* name) : Function(name, kAnyCount) {}
  Token* CreateToken(Allocator& allocator, const Token* const* arguments,
                     int32_t count) const override;

  class TokenImpl;
};

// Evaluates `count` arguments into `values` (which has room for them).
void EvaluateArguments(const Token* const* arguments, int32_t count,
                       Value* values);

template <class Op>
class VariadicFunction<Op>::TokenImpl final : public Token {
 public:
  TokenImpl(const Token* const* arguments, int32_t count)
      : Token(MaxDepth(arguments, count) + 1),
        arguments_(arguments),
        count_(count) {}

  Value Evaluate() const override {
    if (count_ <= 0) ThrowBadType();
    // Most calls have a few arguments; they stay on the stack.
    constexpr int32_t kInline = 4;
    Value inline_values[kInline];
    std::unique_ptr<Value[]> heap_values;
    Value* values = inline_values;
    if (count_ > kInline) {
      heap_values = std::make_unique<Value[]>(static_cast<size_t>(count_));
      values = heap_values.get();
    }
    EvaluateArguments(arguments_, count_, values);
    Value accumulator = std::move(values[0]);
    const Op op;
    for (int32_t i = 1; i < count_; ++i) {
      const auto& result = op(accumulator, values[i]);
      if constexpr (std::is_same_v<std::decay_t<decltype(result)>, bool>) {
        accumulator = Value(result ? 1.0 : 0.0);
      } else if (&result != &accumulator) {
        accumulator = std::move(values[i]);
      }
    }
    return accumulator;
  }

  void Traverse(Visitor visitor, void* user_data) const override {
    visitor(*this, user_data);
    for (int32_t i = 0; i < count_; ++i) visitor(*arguments_[i], user_data);
  }

 private:
  static int MaxDepth(const Token* const* arguments, int32_t count) {
    int depth = 0;
    for (int32_t i = 0; i < count; ++i)
      depth = std::max(depth, arguments[i]->depth());
    return depth;
  }

  const Token* const* const arguments_;
  const int32_t count_;
};

template <class Op>
Token* VariadicFunction<Op>::CreateToken(Allocator& allocator,
                                         const Token* const* arguments,
                                         int32_t count) const {
  auto** copy = static_cast<const Token**>(allocator.Allocate(
      sizeof(const Token*) * static_cast<size_t>(count > 0 ? count : 1)));
  for (int32_t i = 0; i < count; ++i) copy[i] = arguments[i];
  return allocator.New<TokenImpl>(copy, count);
}

}  // namespace functions

}  // namespace expression

#endif  // SERVER_ITEMS_EXPRESSION_FUNCTIONS_H_
