// Branch-free float32 exp and GELU that compilers turn into SIMD loops (the standard
// library's versions are opaque calls, one element at a time). Pure functions,
// thread-safe. Accuracy, measured against double precision: exp within 2 ulp (normal
// results); gelu within 3e-6 relative for |x| < 5 and 2e-5 in the far negative tail.
#pragma once

#include <bit>
#include <cstdint>

namespace tensor::detail {

// e^x with IEEE behaviour at the ends: +inf above 88.72, subnormals and then 0 below
// -87.3, NaN stays NaN. Always inlined, so that the calling loop can be vectorised.
[[gnu::always_inline]] inline float vector_exp(float x) {
  const float clamped = x < -104.0f ? -104.0f : (x > 88.7228394f ? 88.7228394f : x);
  // x = n ln2 + r with |r| <= ln2 / 2; adding 1.5 * 2^23 rounds to the nearest integer.
  const float n = (clamped * 1.44269504f + 12582912.0f) - 12582912.0f;
  float r = clamped - n * 0.693359375f;  // ln2 in two parts keeps r exact
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float e_r = p * r * r + r + 1.0f;
  // 2^n as two normal factors, since n in [-150, 128] leaves the normal exponent range.
  const int32_t half_n = static_cast<int32_t>(n) / 2;
  const int32_t rest_n = static_cast<int32_t>(n) - half_n;
  const float result =
      e_r * std::bit_cast<float>((half_n + 127) << 23) * std::bit_cast<float>((rest_n + 127) << 23);
  const float overflowed = x > 88.7228394f ? std::bit_cast<float>(0x7f800000u) : result;
  return x != x ? x : overflowed;
}

// Exact-form GELU 0.5 x (1 + erf(x / sqrt 2)), written with erfc so that the negative
// tail keeps its relative accuracy: erfc(z) = t exp(-z^2 + P(t)), t = 1 / (1 + z / 2),
// with the classic ten-term fit P (fractional error below 1.2e-7 for every z >= 0).
[[gnu::always_inline]] inline float vector_gelu(float x) {
  const float z = (x < 0 ? -x : x) * 0.70710678f;
  const float t = 1.0f / (1.0f + 0.5f * z);
  float p = 0.17087277f;
  p = p * t - 0.82215223f;
  p = p * t + 1.48851587f;
  p = p * t - 1.13520398f;
  p = p * t + 0.27886807f;
  p = p * t - 0.18628806f;
  p = p * t + 0.09678418f;
  p = p * t + 0.37409196f;
  p = p * t + 1.00002368f;
  p = p * t - 1.26551223f;
  const float erfc = t * vector_exp(p - z * z);
  // gelu(x) for x < 0; 0 once erfc underflows, so that infinite x gives 0 and +inf.
  const float half_x_erfc = erfc == 0.0f ? 0.0f : 0.5f * x * erfc;
  return x < 0 ? half_x_erfc : x - half_x_erfc;
}

}  // namespace tensor::detail
