/*
 * Checks vector_exp and vector_gelu, one float at a time, against double-precision results from
 * the standard library. Each sweep steps through a range of inputs and stops at the first one out
 * of tolerance, because it uses ASSERT. Separate checks pin zero, infinities, NaN and inputs far
 * outside the sweeps.
 */
#include "tensor/internal/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tensor::detail {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

double reference_gelu(double x) { return 0.5 * x * std::erfc(-x / std::sqrt(2.0)); }

TEST(VectorExp, WithinTwoUlpOfDoublePrecisionOverTheWholeRange) {
  for (float x = -110.0f; x < 90.0f; x += 0.00731f) {
    const float expected = static_cast<float>(std::exp(double(x)));
    const float actual = vector_exp(x);
    if (std::isinf(expected) || expected < std::numeric_limits<float>::min()) {
      // Overflow and the subnormal tail: exact or within the smallest subnormal step.
      if (std::isinf(expected)) {
        ASSERT_EQ(actual, kInf) << x;
      } else {
        ASSERT_NEAR(actual, expected, 2e-45) << x;
      }
      continue;
    }
    // One ulp is the gap from expected to the next float above it. The error is taken against the
    // unrounded double, so the rounding of expected is not counted in it.
    const float ulp = std::nextafter(expected, kInf) - expected;
    ASSERT_LE(std::abs(double(actual) - std::exp(double(x))), 2.0 * ulp) << x;
  }
}

TEST(VectorExp, SpecialValues) {
  EXPECT_EQ(vector_exp(0.0f), 1.0f);
  EXPECT_EQ(vector_exp(-kInf), 0.0f);
  EXPECT_EQ(vector_exp(kInf), kInf);
  EXPECT_EQ(vector_exp(1000.0f), kInf);
  EXPECT_EQ(vector_exp(-1000.0f), 0.0f);
  EXPECT_TRUE(std::isnan(vector_exp(std::nanf(""))));
}

TEST(VectorGelu, MatchesTheErfFormInDoublePrecision) {
  for (float x = -14.0f; x < 14.0f; x += 0.000913f) {
    const double expected = reference_gelu(x);
    // The tolerance is relative, so results below the smallest normal float are skipped: at x =
    // -14 the reference is only about -1e-43.
    if (std::abs(expected) < std::numeric_limits<float>::min()) continue;
    const double tolerance = std::abs(x) < 5 ? 3e-6 : 2e-5;
    ASSERT_NEAR(vector_gelu(x), expected, tolerance * std::abs(expected)) << x;
  }
  EXPECT_EQ(vector_gelu(0.0f), 0.0f);
  EXPECT_EQ(vector_gelu(-kInf), 0.0f);
  EXPECT_EQ(vector_gelu(kInf), kInf);
  EXPECT_EQ(vector_gelu(-200.0f), 0.0f);
  EXPECT_EQ(vector_gelu(200.0f), 200.0f);
  EXPECT_TRUE(std::isnan(vector_gelu(std::nanf(""))));
}

}  // namespace
}  // namespace tensor::detail
