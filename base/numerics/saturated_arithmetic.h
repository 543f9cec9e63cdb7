// Integer arithmetic that clamps to the type's range instead of wrapping
// (signed overflow is undefined; a wrapped delay or time would be wrong in
// a way no caller could see). Header only; any thread.
#ifndef BASE_NUMERICS_SATURATED_ARITHMETIC_H_
#define BASE_NUMERICS_SATURATED_ARITHMETIC_H_

#include <concepts>
#include <limits>

namespace base {

template <std::integral T>
constexpr T SaturatedAdd(T a, T b) {
  T result;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  if constexpr (std::is_signed_v<T>)
    return b < 0 ? std::numeric_limits<T>::min()
                 : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::max();
}

template <std::integral T>
constexpr T SaturatedSub(T a, T b) {
  T result;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  if constexpr (std::is_signed_v<T>)
    return b > 0 ? std::numeric_limits<T>::min()
                 : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::min();
}

template <std::integral T>
constexpr T SaturatedMul(T a, T b) {
  T result;
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  if constexpr (std::is_signed_v<T>)
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min()
                                : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::max();
}

// -min saturates to max.
template <std::integral T>
requires std::is_signed_v<T>
constexpr T SaturatedNeg(T a) {
  return a == std::numeric_limits<T>::min() ? std::numeric_limits<T>::max()
                                            : -a;
}

}  // namespace base

#endif  // BASE_NUMERICS_SATURATED_ARITHMETIC_H_
