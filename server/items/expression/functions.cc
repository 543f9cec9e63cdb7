/*
 * Implements the built-in functions: the tokens that evaluate a call, the arithmetic behind them,
 * and the static table that name lookup walks. FindFunction yields a table entry, whose
 * CreateToken places a token with the argument pointers in the given allocator; evaluating that
 * token evaluates the arguments and hands their numbers to the stored math function. The
 * conditional instead evaluates just the branch it chooses, and the variadic functions take their
 * tokens from the header's template.
 */
#include "server/items/expression/functions.h"

#include <cmath>

#include "server/items/expression/lexer.h"

namespace expression {

namespace functions {

class MathFunction1::TokenImpl final : public Token {
 public:
  TokenImpl(Math math, const Token* argument)
      : Token(DepthOver(argument)), math_(math), argument_(argument) {}
  Value Evaluate() const override {
    // number() throws "bad type_" on a string, so Abs("a") never reaches the math function.
    return math_(argument_->Evaluate().number());
  }
  void Traverse(Visitor visitor, void* user_data) const override {
    visitor(*this, user_data);
    visitor(*argument_, user_data);
  }

 private:
  const Math math_;
  const Token* const argument_;
};

Token* MathFunction1::CreateToken(Allocator& allocator,
                                  const Token* const* arguments,
                                  int32_t count) const {
  // Reads arguments[0] without looking at count, so the caller must have matched it to
  // argument_count().
  return allocator.New<TokenImpl>(math_, arguments[0]);
}

class MathFunction2::TokenImpl final : public Token {
 public:
  TokenImpl(Math math, const Token* first, const Token* second)
      : Token(DepthOver(first, second)),
        math_(math),
        first_(first),
        second_(second) {}
  Value Evaluate() const override {
    // Separate statements fix the order, left before right, and both arguments are evaluated
    // before either is checked to be a number.
    const Value first = first_->Evaluate();
    const Value second = second_->Evaluate();
    return math_(first.number(), second.number());
  }
  void Traverse(Visitor visitor, void* user_data) const override {
    visitor(*this, user_data);
    visitor(*first_, user_data);
    visitor(*second_, user_data);
  }

 private:
  const Math math_;
  const Token* const first_;
  const Token* const second_;
};

Token* MathFunction2::CreateToken(Allocator& allocator,
                                  const Token* const* arguments,
                                  int32_t count) const {
  return allocator.New<TokenImpl>(math_, arguments[0], arguments[1]);
}

class ConditionalFunction::TokenImpl final : public Token {
 public:
  // All three operands count towards the depth, since either branch may be the one evaluated.
  TokenImpl(const Token* condition, const Token* then_branch,
            const Token* else_branch)
      : Token(DepthOver(condition, then_branch, else_branch)),
        condition_(condition),
        then_(then_branch),
        else_(else_branch) {}
  Value Evaluate() const override {
    // Exactly 0.0 chooses the else branch; NaN counts as not zero. (Truth
    // elsewhere is "at least eps"; here it is not.)
    if (condition_->Evaluate().number() != 0.0) return then_->Evaluate();
    return else_->Evaluate();
  }
  void Traverse(Visitor visitor, void* user_data) const override {
    // Both branches are visited, whatever the condition would choose.
    visitor(*this, user_data);
    visitor(*condition_, user_data);
    visitor(*then_, user_data);
    visitor(*else_, user_data);
  }

 private:
  const Token* const condition_;
  const Token* const then_;
  const Token* const else_;
};

Token* ConditionalFunction::CreateToken(Allocator& allocator,
                                        const Token* const* arguments,
                                        int32_t count) const {
  return allocator.New<TokenImpl>(arguments[0], arguments[1], arguments[2]);
}

void EvaluateArguments(const Token* const* arguments, int32_t count,
                       Value* values) {
  // If an argument throws, the values before it are set and the rest stay as the caller made them.
  for (int32_t i = 0; i < count; ++i) values[i] = arguments[i]->Evaluate();
}

namespace {

// NaN is not below eps, so it counts as nonzero: Not(0/0) is 0.
bool IsZero(double x) { return std::fabs(x) < kEpsilon; }

double AbsOf(double x) { return std::fabs(x); }
double NotOf(double x) { return IsZero(x) ? 1.0 : 0.0; }
double SignOf(double x) {
  // Tested first, so a tiny value such as 1e-16 gives 0 rather than its sign.
  if (IsZero(x)) return 0.0;
  return x > 0 ? 1.0 : -1.0;
}
// A negative number gives NaN, not an error; ASin and ACos do the same for arguments beyond 1 in
// magnitude.
double SqrtOf(double x) { return std::sqrt(x); }
double SinOf(double x) { return std::sin(x); }
double CosOf(double x) { return std::cos(x); }
double TanOf(double x) { return std::tan(x); }
double ASinOf(double x) { return std::asin(x); }
double ACosOf(double x) { return std::acos(x); }
double ATanOf(double x) { return std::atan(x); }
// The first argument is y: ATan2(1, 0) is pi / 2.
double ATan2Of(double y, double x) { return std::atan2(y, x); }
// A logical exclusive or, zero meaning |x| < eps.
double BitXorOf(double a, double b) {
  return IsZero(a) == IsZero(b) ? 0.0 : 1.0;
}

// These objects are constant-initialised, so the table is usable even from the initialisers of
// other static objects.
constexpr VariadicFunction<std::logical_or<Value>> kOr("Or");
constexpr VariadicFunction<std::logical_and<Value>> kAnd("And");
constexpr VariadicFunction<Min<Value>> kMin("Min");
constexpr VariadicFunction<Max<Value>> kMax("Max");
constexpr MathFunction1 kAbs("Abs", &AbsOf);
constexpr MathFunction1 kNot("Not", &NotOf);
constexpr MathFunction1 kSign("Sign", &SignOf);
constexpr MathFunction1 kSqrt("Sqrt", &SqrtOf);
constexpr MathFunction1 kSin("Sin", &SinOf);
constexpr MathFunction1 kCos("Cos", &CosOf);
constexpr MathFunction1 kTan("Tan", &TanOf);
constexpr MathFunction1 kASin("ASin", &ASinOf);
constexpr MathFunction1 kACos("ACos", &ACosOf);
constexpr MathFunction1 kATan("ATan", &ATanOf);
constexpr MathFunction2 kATan2("ATan2", &ATan2Of);
constexpr MathFunction2 kBitXor("BitXor", &BitXorOf);
constexpr ConditionalFunction kIf("If");

// The final nullptr ends the search loop, so new entries go before it.
constexpr const Function* kFunctionTable[] = {
    &kOr,   &kAnd,  &kMin,  &kMax,  &kAbs,   &kNot,  &kSign,
    &kSqrt, &kSin,  &kCos,  &kTan,  &kASin,  &kACos, &kATan,
    &kATan2, &kBitXor, &kIf, nullptr,
};

}  // namespace

}  // namespace functions

const Function* const* GetFunctionTable() {
  return functions::kFunctionTable;
}

// Scans the table in order; name needs no terminating NUL because length bounds it. "Si" with
// length 2 finds nothing, as Sin has 3 letters.
const Function* FindFunction(const char* name, int32_t length) {
  for (const Function* const* f = functions::kFunctionTable; *f; ++f) {
    if ((*f)->name_length() == length &&
        EqualsIgnoringAsciiCase(name, length, (*f)->name()))
      return *f;
  }
  return nullptr;
}

}  // namespace expression
