// Conversions between arithmetic types that clamp instead of overflowing:
// saturated_cast<int>(int64 value) gives INT_MAX for a large value, and a
// floating-point NaN becomes 0. Header only; any thread.
#ifndef BASE_NUMERICS_SAFE_CONVERSIONS_H_
#define BASE_NUMERICS_SAFE_CONVERSIONS_H_

#include <concepts>
#include <limits>
#include <type_traits>
#include <utility>

namespace base {

// True when `value` is representable in Dst (integral Dst and Src).
template <std::integral Dst, std::integral Src>
constexpr bool IsValueInRangeForNumericType(Src value) {
  return std::in_range<Dst>(value);
}

template <typename Dst, typename Src>
requires std::is_arithmetic_v<Dst> && std::is_arithmetic_v<Src>
constexpr Dst saturated_cast(Src value) {
  using DstLimits = std::numeric_limits<Dst>;
  if constexpr (std::is_integral_v<Dst> && std::is_integral_v<Src>) {
    if (std::cmp_less(value, DstLimits::min())) return DstLimits::min();
    if (std::cmp_greater(value, DstLimits::max())) return DstLimits::max();
    return static_cast<Dst>(value);
  } else if constexpr (std::is_integral_v<Dst>) {
    // Floating point to integer.
    if (value != value) return 0;
    if (value <= static_cast<Src>(DstLimits::min())) return DstLimits::min();
    // max() rounds up to a power of two in Src, so >= catches it exactly.
    if (value >= static_cast<Src>(DstLimits::max())) return DstLimits::max();
    return static_cast<Dst>(value);
  } else {
    // To floating point: clamp to the finite range, keep infinities.
    if constexpr (std::is_floating_point_v<Src>) {
      if (value != value) return std::numeric_limits<Dst>::quiet_NaN();
      if (value == std::numeric_limits<Src>::infinity() ||
          value == -std::numeric_limits<Src>::infinity())
        return static_cast<Dst>(value);
      if (value > static_cast<Src>(DstLimits::max()) &&
          sizeof(Src) > sizeof(Dst))
        return DstLimits::max();
      if (value < static_cast<Src>(DstLimits::lowest()) &&
          sizeof(Src) > sizeof(Dst))
        return DstLimits::lowest();
    }
    return static_cast<Dst>(value);
  }
}

}  // namespace base

#endif  // BASE_NUMERICS_SAFE_CONVERSIONS_H_
