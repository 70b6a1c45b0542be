#include "tensor/internal/query_attention_bf16.h"

#if defined(__x86_64__)

// GCC 12 flags the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics once they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>

#include "tensor/internal/page_touch.h"

#define TOLVAN_QUERY_BF16 \
  __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")))

namespace tensor::kernels {
namespace {

// Keys scored together: their sums reduce into one vector of scores.
constexpr size_t kKeyBlock = 16;

// The 128-bit chunks of a and b summed in pairs: [a0 + a1, a2 + a3, b0 + b1, b2 + b3].
TOLVAN_QUERY_BF16 inline __m512 FoldChunks(__m512 a, __m512 b) {
  return _mm512_add_ps(_mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_f32x4(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Lane i = the sum of the lanes of s[i], for 16 vectors: pairs of vectors are interleaved
// and added, halving the partial sums per vector at each of four levels (45 instructions
// instead of 16 full reductions).
TOLVAN_QUERY_BF16 inline __m512 SumsOfLanes(const __m512 (&s)[16]) {
  __m512 pairs[8], quads[4];
  for (int i = 0; i < 8; ++i) {
    // Per 128-bit chunk: [a0 + a2, b0 + b2, a1 + a3, b1 + b3] of a = s[2i], b = s[2i + 1].
    pairs[i] = _mm512_add_ps(_mm512_unpacklo_ps(s[2 * i], s[2 * i + 1]),
                             _mm512_unpackhi_ps(s[2 * i], s[2 * i + 1]));
  }
  for (int i = 0; i < 4; ++i) {
    // Per chunk: the chunk's sums of s[4i] .. s[4i + 3], in order.
    const __m512d a = _mm512_castps_pd(pairs[2 * i]), b = _mm512_castps_pd(pairs[2 * i + 1]);
    quads[i] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(a, b)),
                             _mm512_castpd_ps(_mm512_unpackhi_pd(a, b)));
  }
  return FoldChunks(FoldChunks(quads[0], quads[1]), FoldChunks(quads[2], quads[3]));
}

// How far ahead of its reads a product over cached keys and values starts their pages
// (page_touch.h).
constexpr size_t kPagesAheadBytes = 64 << 10;

// How many blocks of keys ahead of its dot products the scoring asks for every line of
// the keys. A block's dot products read its 16 keys a 64-byte column at a time, so the
// hardware prefetchers, which follow lines in order, would leave each block to come at the
// latency of memory: cold, 150 positions, 8 x 2 heads, a decoding step's attention took
// 22-27 us without, 18-24 with one or two blocks; in a step of the small 4-bit decoder 26-30
// to 22-25 us per layer with two.
constexpr size_t kKeyBlocksAhead = 2;

// Asks for every line of p[from, to) into the first-level cache, up to `bytes` (p's size).
inline void PrefetchLines(const uint16_t* p, size_t bytes, size_t from, size_t to) {
  const char* base = reinterpret_cast<const char*>(p);
  for (size_t at = from; at < std::min(to, bytes); at += 64) _mm_prefetch(base + at, _MM_HINT_T0);
}

// Starts the pages (page_touch.h) that begin in p[from, to), to at most `bytes` (p's
// size), and asks for p's first line too when from is 0.
inline void TouchPages(const uint16_t* p, size_t bytes, size_t from, size_t to) {
  if (from == 0) _mm_prefetch(reinterpret_cast<const char*>(p), _MM_HINT_T0);
  touch_page_starts(p, from, std::min(to, bytes));
}

TOLVAN_QUERY_BF16 inline __m512bh LoadPairs(const uint16_t* p) {
  return reinterpret_cast<__m512bh>(_mm512_loadu_si512(p));
}

// The 32 bfloat16 values at p widened exactly: even-numbered values, then odd-numbered.
TOLVAN_QUERY_BF16 inline void LoadEvenOdd(const uint16_t* p, __m512& even, __m512& odd) {
  const __m512i bits = _mm512_loadu_si512(p);
  even = _mm512_castsi512_ps(_mm512_slli_epi32(bits, 16));
  odd = _mm512_castsi512_ps(_mm512_and_si512(bits, _mm512_set1_epi32(-65536)));
}

// How many positions ahead of its sums the weighting asks for the values' lines. Though
// it reads them in order, a step of the small 4-bit decoder took 0.12-0.14 ms less with
// this (8, 16, 24 and 32 alike) than with the hardware prefetchers alone.
constexpr size_t kValuesAhead = 16;

// kRows rows of weighted values over dims [d0, d0 + 32 * kVectors).
template <size_t kRows, size_t kVectors>
TOLVAN_QUERY_BF16 void WeightedValueColumns(const float* p, size_t p_stride, const float* norm,
                                            const uint16_t* v, size_t k_len, size_t value_dim,
                                            size_t d0, float* out, size_t out_stride) {
  // Every loop over rows and vectors is unrolled, so that each sum is a register: where one
  // index is left to a loop, GCC keeps the arrays on the stack and stores all sums to them at
  // every position, which took half the weighting's time.
  __m512 even[kRows][kVectors], odd[kRows][kVectors];
#pragma GCC unroll 8
  for (size_t r = 0; r < kRows; ++r) {
#pragma GCC unroll 8
    for (size_t c = 0; c < kVectors; ++c) even[r][c] = odd[r][c] = _mm512_setzero_ps();
  }
  for (size_t j = 0; j < k_len; ++j) {
    if (j + kValuesAhead < k_len) {
      const char* ahead = reinterpret_cast<const char*>(v + (j + kValuesAhead) * value_dim + d0);
#pragma GCC unroll 8
      for (size_t c = 0; c < kVectors; ++c) _mm_prefetch(ahead + 64 * c, _MM_HINT_T0);
    }
    __m512 pr[kRows];
#pragma GCC unroll 8
    for (size_t r = 0; r < kRows; ++r) pr[r] = _mm512_set1_ps(p[r * p_stride + j]);
#pragma GCC unroll 8
    for (size_t c = 0; c < kVectors; ++c) {
      __m512 e, o;
      LoadEvenOdd(v + j * value_dim + d0 + 32 * c, e, o);
#pragma GCC unroll 8
      for (size_t r = 0; r < kRows; ++r) {
        even[r][c] = _mm512_fmadd_ps(pr[r], e, even[r][c]);
        odd[r][c] = _mm512_fmadd_ps(pr[r], o, odd[r][c]);
      }
    }
  }
  // Back into the order of the dims: even values 0 .. 15 interleaved with odd ones.
  const __m512i first = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
  const __m512i second =
      _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
#pragma GCC unroll 8
  for (size_t r = 0; r < kRows; ++r) {
    const __m512 n = _mm512_set1_ps(norm[r]);
#pragma GCC unroll 8
    for (size_t c = 0; c < kVectors; ++c) {
      float* o = out + r * out_stride + d0 + 32 * c;
      _mm512_storeu_ps(o, _mm512_mul_ps(_mm512_permutex2var_ps(even[r][c], first, odd[r][c]), n));
      _mm512_storeu_ps(o + 16,
                       _mm512_mul_ps(_mm512_permutex2var_ps(even[r][c], second, odd[r][c]), n));
    }
  }
}

// kRows rows of weighted values over all value_dim dims: 128 at a time, then 32.
template <size_t kRows>
TOLVAN_QUERY_BF16 void WeightedValueRows(const float* p, size_t p_stride, const float* norm,
                                         const uint16_t* v, size_t k_len, size_t value_dim,
                                         float* out, size_t out_stride) {
  size_t d0 = 0;
  for (; d0 + 128 <= value_dim; d0 += 128) {
    WeightedValueColumns<kRows, 4>(p, p_stride, norm, v, k_len, value_dim, d0, out, out_stride);
  }
  for (; d0 < value_dim; d0 += 32) {
    WeightedValueColumns<kRows, 1>(p, p_stride, norm, v, k_len, value_dim, d0, out, out_stride);
  }
}

}  // namespace

bool query_attention_bf16_supported() {
  static const bool supported =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512bf16");
  return supported;
}

TOLVAN_QUERY_BF16 void query_scores_bf16(const uint16_t* q, size_t rows, const uint16_t* k,
                                         const uint16_t* v, size_t k_len, size_t head_dim,
                                         size_t value_dim, float scale, float* scores,
                                         size_t stride) {
  const __m512 vscale = _mm512_set1_ps(scale);
  const size_t key_row = head_dim * 2, value_row = value_dim * 2;
  constexpr size_t kAhead = kKeyBlocksAhead * kKeyBlock;
  TouchPages(k, k_len * key_row, 0, kPagesAheadBytes);
  TouchPages(v, k_len * value_row, 0, kPagesAheadBytes);
  PrefetchLines(k, k_len * key_row, 0, kAhead * key_row);
  size_t j = 0;
  // A block of keys stays in the first-level cache while every query row reads it.
  for (; j + kKeyBlock <= k_len; j += kKeyBlock) {
    // The pages as far ahead of this block as the first ones were of the first block, and
    // the lines of the keys kKeyBlocksAhead blocks on.
    TouchPages(k, k_len * key_row, kPagesAheadBytes + j * key_row,
               kPagesAheadBytes + (j + kKeyBlock) * key_row);
    TouchPages(v, k_len * value_row, kPagesAheadBytes + j * value_row,
               kPagesAheadBytes + (j + kKeyBlock) * value_row);
    PrefetchLines(k, k_len * key_row, (j + kAhead) * key_row, (j + kAhead + kKeyBlock) * key_row);
    for (size_t r = 0; r < rows; ++r) {
      const uint16_t* qr = q + r * head_dim;
      __m512 sums[kKeyBlock];
#pragma GCC unroll 16
      for (size_t c = 0; c < kKeyBlock; ++c) sums[c] = _mm512_setzero_ps();
      for (size_t d = 0; d < head_dim; d += 32) {
        const __m512bh qd = LoadPairs(qr + d);
#pragma GCC unroll 16
        for (size_t c = 0; c < kKeyBlock; ++c) {
          sums[c] = _mm512_dpbf16_ps(sums[c], qd, LoadPairs(k + (j + c) * head_dim + d));
        }
      }
      _mm512_storeu_ps(scores + r * stride + j, _mm512_mul_ps(SumsOfLanes(sums), vscale));
    }
  }
  for (; j < k_len; ++j) {  // the keys past the last full block, one by one
    for (size_t r = 0; r < rows; ++r) {
      __m512 sum = _mm512_setzero_ps();
      for (size_t d = 0; d < head_dim; d += 32) {
        sum = _mm512_dpbf16_ps(sum, LoadPairs(q + r * head_dim + d),
                               LoadPairs(k + j * head_dim + d));
      }
      scores[r * stride + j] = _mm512_reduce_add_ps(sum) * scale;
    }
  }
}

TOLVAN_QUERY_BF16 void weighted_values_bf16(const float* p, size_t rows, size_t p_stride,
                                            const float* norm, const uint16_t* v, size_t k_len,
                                            size_t value_dim, float* out, size_t out_stride) {
  // Two rows share each widened value vector: their 16 sums fill half the registers.
  size_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    WeightedValueRows<2>(p + r * p_stride, p_stride, norm + r, v, k_len, value_dim,
                         out + r * out_stride, out_stride);
  }
  if (r < rows) {
    WeightedValueRows<1>(p + r * p_stride, p_stride, norm + r, v, k_len, value_dim,
                         out + r * out_stride, out_stride);
  }
}

}  // namespace tensor::kernels

#else  // not x86-64

namespace tensor::kernels {

bool query_attention_bf16_supported() { return false; }

void query_scores_bf16(const uint16_t*, size_t, const uint16_t*, const uint16_t*, size_t, size_t,
                       size_t, float, float*, size_t) {}

void weighted_values_bf16(const float*, size_t, size_t, const float*, const uint16_t*, size_t,
                          size_t, float*, size_t) {}

}  // namespace tensor::kernels

#endif
