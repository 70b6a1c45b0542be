// The Highway activation kernels (GELU, SiLU) on every compiled SIMD target against their
// exact forms in double, with the vector tails and the special values.
#include "tensor/internal/activation_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernel_testing.h"
#include "tensor/dtype.h"

namespace tensor {
namespace {

// 0 at minus infinity, where the product would be inf times 0.
double referenceGelu(double x) {
  return std::isinf(x) && x < 0 ? 0.0 : 0.5 * x * std::erfc(-x / std::sqrt(2.0));
}

// x / (1 + e^-x), with its limits at the infinities.
double referenceSilu(double x) {
  if (std::isinf(x)) return x < 0 ? 0.0 : x;
  return x / (1.0 + std::exp(-x));
}

struct Activation {
  const char* name;
  void (*wide)(const float*, size_t, float*);
  void (*narrow)(const uint16_t*, size_t, uint16_t*);
  double (*reference)(double);
};

const Activation kActivations[] = {
    {"gelu", kernels::gelu, kernels::gelu_bf16, referenceGelu},
    {"silu", kernels::silu, kernels::silu_bf16, referenceSilu},
};

float widen(uint16_t bits) { return std::bit_cast<float>(uint32_t{bits} << 16); }

// Values over [-10, 10] and the special ones.
std::vector<float> inputs(size_t n) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {0.0f, -0.0f, inf, -inf, -200.0f, 200.0f, 1e-20f, -1e-20f};
  for (size_t i = 0; v.size() < n; ++i) v.push_back(-10.0f + 20.0f * float(i) / float(n));
  v.resize(n);
  return v;
}

TEST(ActivationKernels, MatchTheExactFormsOnEveryTarget) {
  testing::for_each_simd_target([] {
    for (const Activation& f : kActivations) {
      for (const size_t n : {0, 1, 7, 17, 100}) {
        SCOPED_TRACE(std::string(f.name) + " of " + std::to_string(n));
        const std::vector<float> x = inputs(n);
        std::vector<float> out(n, -1.0f);
        f.wide(x.data(), n, out.data());
        std::vector<uint16_t> x16(n), out16(n);
        for (size_t i = 0; i < n; ++i) x16[i] = bfloat16_t(x[i]).bits;
        f.narrow(x16.data(), n, out16.data());
        for (size_t i = 0; i < n; ++i) {
          const double want = f.reference(x[i]);
          if (std::isinf(want)) {
            EXPECT_EQ(out[i], want) << x[i];
            continue;
          }
          EXPECT_NEAR(out[i], want, 2e-5 * std::fabs(want) + 1e-30) << x[i];
          // Within one rounding of bfloat16 (8 bits of mantissa) of the widened input's value.
          const double want16 = f.reference(widen(x16[i]));
          EXPECT_NEAR(widen(out16[i]), want16, std::fabs(want16) / 256 + 1e-30) << x[i];
        }
      }
      const float nan = std::numeric_limits<float>::quiet_NaN();
      float out = 0;
      f.wide(&nan, 1, &out);
      EXPECT_TRUE(std::isnan(out)) << f.name;
    }
  });
}

// The conversions give the scalar forms' bits exactly: rounding to nearest even (ties both
// ways), overflow to infinity, signed zeros, subnormals and NaN, in every part of a vector.
TEST(ActivationKernels, Bfloat16ConversionsMatchTheScalarFormsOnEveryTarget) {
  std::vector<float> x = {std::bit_cast<float>(0x3f808000u),  // tie, rounds down to even
                          std::bit_cast<float>(0x3f818000u),  // tie, rounds up to even
                          std::bit_cast<float>(0x3f808001u),  // above the tie
                          std::numeric_limits<float>::max(),  // rounds to infinity
                          std::numeric_limits<float>::denorm_min(),
                          -0.0f,
                          std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN(),
                          std::bit_cast<float>(0x7f800001u),  // signalling NaN
                          -std::numeric_limits<float>::infinity()};
  for (const float v : inputs(60)) x.push_back(v * 1.37f);
  testing::for_each_simd_target([&] {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{17}, x.size()}) {
      SCOPED_TRACE("n = " + std::to_string(n));
      std::vector<uint16_t> rounded(n);
      kernels::round_to_bf16(x.data(), n, rounded.data());
      std::vector<float> widened(n);
      kernels::widen_bf16(rounded.data(), n, widened.data());
      for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(rounded[i], bfloat16_t::from_float(x[i])) << "value " << i;
        EXPECT_EQ(std::bit_cast<uint32_t>(widened[i]), uint32_t{rounded[i]} << 16) << "value " << i;
      }
    }
  });
}

}  // namespace
}  // namespace tensor
