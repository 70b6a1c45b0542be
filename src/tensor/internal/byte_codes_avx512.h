// How the AVX-512 VNNI kernels code activations for byte dot products (vpdpbusd, unsigned
// weight bytes times signed activation bytes). Each value of x is coded per group as two
// signed bytes, x = step * (h + l / 256) to within step / 512, where step = the group's
// largest magnitude / 127: a per-value error of at most 1/65024 of that magnitude, far
// below the error of the quantized weights. A kernel then computes 256 dot(q, h) +
// dot(q, l) in integers and multiplies by step / 256 once per group. Internal to the
// tensor library; include only from files compiled for x86-64.
#pragma once

// GCC 12 flags the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics once they are inlined into the kernels.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

// The instruction sets of these kernels, enabled per function so that the rest of the
// library still runs on any x86-64 processor.
#define TOLVAN_VNNI \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,avx512vbmi")))

namespace tensor::kernels {

// Whether this processor runs functions marked TOLVAN_VNNI.
inline bool vnni_supported() {
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
  return supported;
}

// 16 values at p as float32: float32 values as they are, bfloat16 bits widened exactly.
TOLVAN_VNNI inline __m512 load_values(const float* p) { return _mm512_loadu_ps(p); }
TOLVAN_VNNI inline __m512 load_values(const uint16_t* p) {
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

// Codes x[0, groups * group_size) (float32 values or bfloat16 bits) group by group. For
// group g: steps[g] = what one unit of 256 h + l is worth, sums[g] = the sum of its values;
// store(h, l, k) receives the codes of values k .. k + 15 as int32 lanes. A group holding a
// non-finite value gets a NaN step, so that every output it reaches is NaN as in float
// arithmetic.
// REQUIRES: group_size is a multiple of 16.
template <class T, class Store>
TOLVAN_VNNI inline void code_groups(const T* x, size_t groups, size_t group_size, float* steps,
                                    float* sums, Store&& store) {
  const __m512 infinity = _mm512_set1_ps(INFINITY);
  for (size_t g = 0; g < groups; ++g) {
    const T* xg = x + g * group_size;
    __m512 largest = _mm512_setzero_ps(), sum = _mm512_setzero_ps();
    __mmask16 nonfinite = 0;
    for (size_t i = 0; i < group_size; i += 16) {
      const __m512 v = load_values(xg + i), magnitude = _mm512_abs_ps(v);
      nonfinite |= _mm512_cmp_ps_mask(magnitude, infinity, _CMP_NLT_UQ);
      largest = _mm512_max_ps(largest, magnitude);
      sum = _mm512_add_ps(sum, v);
    }
    const float top = _mm512_reduce_max_ps(largest);
    sums[g] = _mm512_reduce_add_ps(sum);
    steps[g] = nonfinite ? NAN : top / 127.0f / 256.0f;
    const __m512 inverse = _mm512_set1_ps(top > 0.0f && !nonfinite ? 127.0f / top : 0.0f);
    for (size_t i = 0; i < group_size; i += 16) {
      const __m512 v = _mm512_mul_ps(load_values(xg + i), inverse);  // within +-127
      __m512i h = _mm512_cvtps_epi32(v);
      // v - h is exact and within +-1/2, so l is within +-128; l = 128 only where h < 127.
      __m512i l = _mm512_cvtps_epi32(
          _mm512_mul_ps(_mm512_sub_ps(v, _mm512_cvtepi32_ps(h)), _mm512_set1_ps(256.0f)));
      const __mmask16 carry = _mm512_cmpeq_epi32_mask(l, _mm512_set1_epi32(128));
      h = _mm512_mask_add_epi32(h, carry, h, _mm512_set1_epi32(1));
      l = _mm512_mask_sub_epi32(l, carry, l, _mm512_set1_epi32(256));
      store(h, l, g * group_size + i);
    }
  }
}

// Stores the low bytes of the 16 int32 lanes of h, then those of l, as 32 bytes at q,
// with one byte permute: in lane order, or, when kEvenOdd, each 16 as the bytes of 4-bit
// weights pair their values (the even lanes, then the odd ones).
template <bool kEvenOdd>
TOLVAN_VNNI inline void store_code_pairs(__m512i h, __m512i l, int8_t* q) {
  // Byte i of the result is byte index[i] of h:l (l's bytes from 64 on).
  alignas(64) static constexpr auto kIndex = [] {
    struct Table {
      uint8_t bytes[64];
    } t{};
    for (int i = 0; i < 32; ++i) {
      const int lane = i % 16, from_l = i / 16;
      const int source_lane = kEvenOdd ? (lane < 8 ? 2 * lane : 2 * (lane - 8) + 1) : lane;
      t.bytes[i] = static_cast<uint8_t>(64 * from_l + 4 * source_lane);
    }
    return t;
  }();
  const __m512i index = _mm512_load_si512(kIndex.bytes);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(q),
                      _mm512_castsi512_si256(_mm512_permutex2var_epi8(h, index, l)));
}

// Stores the low bytes of the even int32 lanes of v at even[0..8) and of the odd lanes at
// odd[0..8): the codes of the low and the high nibbles of 4-bit weight bytes.
TOLVAN_VNNI inline void store_even_odd(__m512i v, int8_t* even, int8_t* odd) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(even), _mm512_cvtepi64_epi8(v));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(odd), _mm512_cvtepi64_epi8(_mm512_srli_epi64(v, 32)));
}

// The parameters i .. i + 15 (those in `present`, zero elsewhere) of a bfloat16 or float32
// array, as floats.
TOLVAN_VNNI inline __m512 load_params(const void* params, bool bf16, size_t i,
                                      __mmask16 present = 0xffff) {
  if (bf16) {
    const auto* p = static_cast<const uint16_t*>(params) + i;
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(present, p)), 16));
  }
  return _mm512_maskz_loadu_ps(present, static_cast<const float*>(params) + i);
}

}  // namespace tensor::kernels
