/*
 * Manages the text buffers of string values and compares values. The factories and the copy
 * constructor allocate a buffer, moves hand it over, and the destructor frees it. A null `text_`
 * marks a number or a moved-from value, which text() presents as "".
 */
#include "server/items/expression/value.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace expression {

namespace {

char* CopyText(const char* text, int32_t length) {
  // `length` excludes the terminator: "abc" has length 3 and takes 4 bytes.
  char* copy = new char[static_cast<size_t>(length) + 1];
  if (length > 0) std::memcpy(copy, text, static_cast<size_t>(length));
  copy[length] = '\0';
  return copy;
}

int CompareStrings(const Value& left, const Value& right) {
  // Neither text holds a NUL before its end, so strcmp sees the whole text;
  // it compares as unsigned characters.
  return std::strcmp(left.text(), right.text());
}

}  // namespace

void ThrowBadType() { throw std::runtime_error("bad type_"); }

// static
Value Value::String(const char* text, int32_t length) {
  // A negative length would turn into a huge size_t in CopyText.
  if (length < 0) length = 0;
  Value value;
  value.kind_ = STRING;
  value.text_ = CopyText(text, length);
  value.length_ = length;
  return value;
}

// static
Value Value::Concatenate(const Value& left, const Value& right) {
  // Added in 64 bits, because two int32_t lengths can overflow: 2147483647 + 1.
  const int64_t length = int64_t{left.length_} + right.length_;
  if (length > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("string too long");
  Value value;
  value.kind_ = STRING;
  value.text_ = new char[static_cast<size_t>(length) + 1];
  std::memcpy(value.text_, left.text(), static_cast<size_t>(left.length_));
  std::memcpy(value.text_ + left.length_, right.text(),
              static_cast<size_t>(right.length_));
  value.text_[length] = '\0';
  value.length_ = static_cast<int32_t>(length);
  return value;
}

Value::Value(const Value& other)
    : kind_(other.kind_),
      number_(other.number_),
      text_(other.text_ ? CopyText(other.text_, other.length_) : nullptr),
      length_(other.length_) {}

Value& Value::operator=(const Value& other) {
  // The copy is made first, so a failed allocation leaves this value unchanged; the temporary is
  // then moved in.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  // Without this test a self-move would free the very buffer it is about to take.
  if (this != &other) {
    delete[] text_;
    kind_ = other.kind_;
    number_ = other.number_;
    text_ = std::exchange(other.text_, nullptr);
    // Reset together with the text, so the source stays consistent as an empty value, though its
    // kind remains.
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

bool operator<(const Value& left, const Value& right) {
  if (left.kind() != right.kind()) ThrowBadType();
  if (left.is_number()) return left.number() < right.number();
  return CompareStrings(left, right) < 0;
}

bool operator>(const Value& left, const Value& right) { return right < left; }

bool Equal(const Value& left, const Value& right) {
  if (left.kind() != right.kind()) return false;
  // The tolerance is absolute: 0.1+0.2 equals 0.3 (about 5.6e-17 apart), but from 1 upwards
  // neighbouring doubles are at least eps apart, so only identical numbers match.
  if (left.is_number())
    return std::fabs(left.number() - right.number()) < kEpsilon;
  // Lengths are compared first, so memcmp stays inside both buffers.
  return left.length() == right.length() &&
         std::memcmp(left.text(), right.text(),
                     static_cast<size_t>(left.length())) == 0;
}

}  // namespace expression
