/*
 * Checks that integer arithmetic and conversions stop at the limits of the result type. A table
 * drives 64-bit addition and subtraction, and single expectations cover other widths,
 * multiplication, negation and casts.
 */
#include "base/numerics/saturated_arithmetic.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/numerics/safe_conversions.h"

namespace base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SaturatedArithmeticTest, Int64ClampsInsteadOfWrapping) {
  // Rows sit on both sides of a limit: -1 - kMin is exactly kMax and needs no clamp, while 0 -
  // kMin is one more and clamps.
  struct Case {
    int64_t a, b, sum, difference;
  } cases[] = {
      {1, 2, 3, -1},
      {kMax, 1, kMax, kMax - 1},
      {kMax, kMax, kMax, 0},
      {kMin, -1, kMin, kMin + 1},
      {kMin, 1, kMin + 1, kMin},
      {kMin, kMin, kMin, 0},
      {kMax, kMin, -1, kMax},
      {kMin, kMax, -1, kMin},
      {0, kMin, kMin, kMax},
      {-1, kMin, kMin, kMax},
      {-2, kMax, kMax - 2, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sum, SaturatedAdd(c.a, c.b)) << c.a << " + " << c.b;
    EXPECT_EQ(c.difference, SaturatedSub(c.a, c.b)) << c.a << " - " << c.b;
  }
  // Proves the clamping path also works in constant evaluation.
  static_assert(SaturatedAdd(kMax, int64_t{1}) == kMax);
}

TEST(SaturatedArithmeticTest, OtherWidthsAndOperations) {
  // The true sum, 2147484000, exceeds the int maximum of 2147483647.
  EXPECT_EQ(std::numeric_limits<int>::max(), SaturatedAdd(2147483000, 1000));
  EXPECT_EQ(0u, SaturatedSub(1u, 2u));
  EXPECT_EQ(std::numeric_limits<unsigned>::max(), SaturatedAdd(~0u, 1u));
  EXPECT_EQ(kMax, SaturatedMul(kMax / 2, int64_t{3}));
  EXPECT_EQ(kMin, SaturatedMul(kMax / 2, int64_t{-3}));
  // Equal signs select the maximum: the true product is kMax + 1.
  EXPECT_EQ(kMax, SaturatedMul(kMin, int64_t{-1}));
  EXPECT_EQ(int64_t{-6}, SaturatedMul(int64_t{2}, int64_t{-3}));
  EXPECT_EQ(kMax, SaturatedNeg(kMin));
  // Only kMin lacks a negation; -kMax is kMin + 1 and fits.
  EXPECT_EQ(-kMax, SaturatedNeg(kMax));
}

TEST(SafeConversionsTest, SaturatedCast) {
  EXPECT_EQ(std::numeric_limits<int>::max(), saturated_cast<int>(kMax));
  EXPECT_EQ(std::numeric_limits<int>::min(), saturated_cast<int>(kMin));
  EXPECT_EQ(-5, saturated_cast<int>(int64_t{-5}));
  EXPECT_EQ(0u, saturated_cast<unsigned>(-1));
  EXPECT_EQ(255, saturated_cast<uint8_t>(1000));
  EXPECT_EQ(kMax, saturated_cast<int64_t>(1e300));
  EXPECT_EQ(kMin, saturated_cast<int64_t>(-1e300));
  // This double is 2^63, which is also what kMax rounds to, so the >= test must catch it before
  // the cast.
  EXPECT_EQ(kMax, saturated_cast<int64_t>(9.2233720368547758e18));
  EXPECT_EQ(0, saturated_cast<int>(std::numeric_limits<double>::quiet_NaN()));
  // In-range fractions truncate toward zero, so the result is not -3.
  EXPECT_EQ(-2, saturated_cast<int>(-2.9));
  EXPECT_EQ(std::numeric_limits<float>::max(), saturated_cast<float>(1e300));
  EXPECT_TRUE(IsValueInRangeForNumericType<int>(kMax) == false);
  EXPECT_TRUE(IsValueInRangeForNumericType<uint8_t>(255));
}

}  // namespace
}  // namespace base
