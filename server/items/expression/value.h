// `expression::Value`: the result of every evaluation step of a formula, a
// number or a string. There is no boolean kind: comparisons and logical
// operations give 1.0 and 0.0. A string value owns a NUL-terminated heap
// copy of its text, so copying a value copies the text; numbers never
// allocate.
//
// A plain value; used on the thread that evaluates its expression.

#ifndef SERVER_ITEMS_EXPRESSION_VALUE_H_
#define SERVER_ITEMS_EXPRESSION_VALUE_H_

#include <cstdint>
#include <utility>

namespace expression {

// The double-precision machine epsilon: a number is true when it is at
// least this, and two numbers are equal when they differ by less.
inline constexpr double kEpsilon = 2.220446049250313e-16;

// Throws std::runtime_error "bad type_": a string where a number is
// required, or a number compared with a string.
[[noreturn]] void ThrowBadType();

class Value {
 public:
  enum Kind : int {
    NUMBER = 0,
    STRING = 1,
  };

  Value() = default;
  Value(double number) : number_(number) {}  // NOLINT: numbers are values.

  // A string value of `length` bytes copied from `text`.
  static Value String(const char* text, int32_t length);
  // The string of `left`'s text followed by `right`'s. Both must be
  // strings; std::runtime_error "string too long" past 2 GiB.
  static Value Concatenate(const Value& left, const Value& right);

  Value(const Value& other);
  Value(Value&& other) noexcept
      : kind_(other.kind_),
        number_(other.number_),
        text_(std::exchange(other.text_, nullptr)),
        length_(std::exchange(other.length_, 0)) {}
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { delete[] text_; }

  Kind kind() const { return kind_; }
  bool is_number() const { return kind_ == NUMBER; }
  bool is_string() const { return kind_ == STRING; }

  // The number; "bad type_" for a string.
  double number() const {
    if (kind_ != NUMBER) ThrowBadType();
    return number_;
  }
  // The text of a string value (NUL-terminated) and its length in bytes;
  // "" and 0 for a number.
  const char* text() const { return text_ ? text_ : ""; }
  int32_t length() const { return length_; }

  // Truth of a number: at least eps (negative numbers and NaN are false).
  // "bad type_" for a string. Logical or/and of values use it.
  explicit operator bool() const { return number() >= kEpsilon; }

 private:
  Kind kind_ = NUMBER;
  double number_ = 0;
  char* text_ = nullptr;
  int32_t length_ = 0;
};

// The ordering of the comparison operators and of Min and Max: numbers by
// value, strings by unsigned bytes (the strcmp order); "bad type_" for a
// number against a string.
bool operator<(const Value& left, const Value& right);
bool operator>(const Value& left, const Value& right);

// The '=' operator: numbers within eps, strings byte for byte, and a number
// never equals a string (no error).
bool Equal(const Value& left, const Value& right);

}  // namespace expression

#endif  // SERVER_ITEMS_EXPRESSION_VALUE_H_
