// Products with 4- and 8-bit matrices in the tile layout (quantized_tiles.h) on x86-64
// processors with AVX2 and FMA but without AVX-512 VNNI. vpmaddwd multiplies 16-bit
// lanes in pairs and adds each pair into a 32-bit lane, so a row's weights are widened to
// 16-bit pairs, one pair per 32-bit lane (that is, per row: 8 rows per vector, two vectors
// per 64-byte step), and multiplied by a pair of activation codes broadcast to every lane.
// The int32 sums of a group stay in lanes, so the scales and biases apply once per half
// tile of 8 rows by one group, with no reduction across lanes.
//
// Each value of x is coded per group as one int16, x = step * code to within step / 2,
// where step = the group's largest magnitude / 32767: a per-value error of at most
// 1/65534 of that magnitude, as fine as the two-byte codes of the VNNI kernels. Codes are
// stored in the order the pairs take them:
// - 4 bits: a word holds values 0 .. 7 of its step; its 16-bit halves masked with
//   0x000f000f, after shifts by 0, 4, 8 and 12, give the pairs (0, 4), (1, 5), (2, 6),
//   (3, 7), so the codes of each 8 values are stored as x0 x4 x1 x5 x2 x6 x3 x7.
// - 8 bits: a word holds values 0 .. 3; masked with 0x00ff00ff after shifts by 0 and 8
//   it gives (0, 2) and (1, 3), so the codes of each 4 values are stored as x0 x2 x1 x3.
// A group's int32 sums stay below 2^31: at most 128 values of at most 255 * 32767.
//
// One signed byte per value (vpmaddubsw) would halve the multiplications, which bound
// these kernels on processors with one vector pipe for them (AMD Zen 1: 4 bits, one row of
// x, 15 GB/s instead of 9-12; 160 rows 65 GFLOP/s instead of 35-46), but its error of
// 1/254 of a group's largest magnitude moved a small decoder's logits by several percent.
// Two signed bytes per value by vpmaddubsw, as the VNNI kernels code them, measured no
// faster than vpmaddwd at 4 bits (9 GB/s, 29 GFLOP/s).
#include "tensor/internal/quantized_tiles.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "tensor/parallel.h"

// The instruction sets of these kernels, enabled per function so that the rest of the
// library still runs on any x86-64 processor.
#define TOLVAN_AVX2 __attribute__((target("avx2,fma")))

namespace tensor::kernels {
namespace {

// How far ahead a product asks for each line of its matrix, on its first pass over a row
// tile. Cold, one row of x, two threads (AMD Zen, 3072 x 1024 and 151936 x 1024 at 4 and 8
// bits): 0.44-0.60 of a plain read without, 0.53-0.63 with 2 KiB; touching only the
// first line of each page ahead, as the VNNI kernels do, made it slower (0.36-0.52).
constexpr size_t kPrefetchBytes = 2 << 10;

// Rows per vector: a row tile's first or second half.
constexpr size_t kHalfRows = 8;

// The coded rows of x.
struct CodedRows {
  std::vector<int16_t> codes;  // one per value, row after row, in pair order
  std::vector<float> steps;    // per row and group: what one unit of a code is worth
  std::vector<float> sums;     // per row and group: the sum of x
};

// 8 values at p as float32: float32 values as they are, bfloat16 bits widened exactly.
TOLVAN_AVX2 inline __m256 LoadValues(const float* p) { return _mm256_loadu_ps(p); }
TOLVAN_AVX2 inline __m256 LoadValues(const uint16_t* p) {
  const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
}

TOLVAN_AVX2 inline float ReduceMax(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_movehdup_ps(m)));
}

TOLVAN_AVX2 inline float ReduceAdd(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}

// Codes row x[0, cols) group by group into codes (pair order for kBits), steps and sums.
// A group holding a non-finite value gets a NaN step, so that every output it reaches is
// NaN as in float arithmetic.
// REQUIRES: group_size is a multiple of 8.
template <int kBits, class T>
TOLVAN_AVX2 void CodeRow(const T* x, size_t cols, size_t group_size, int16_t* codes,
                         float* steps, float* sums) {
  // Lane order of each 8 codes: see the file comment.
  const __m256i order = kBits == 4 ? _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)
                                   : _mm256_setr_epi32(0, 2, 1, 3, 4, 6, 5, 7);
  const __m256 infinity = _mm256_set1_ps(INFINITY);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  for (size_t g = 0; g * group_size < cols; ++g) {
    const T* xg = x + g * group_size;
    __m256 largest = _mm256_setzero_ps(), sum = _mm256_setzero_ps(), nonfinite = largest;
    for (size_t i = 0; i < group_size; i += 8) {
      const __m256 v = LoadValues(xg + i), magnitude = _mm256_andnot_ps(sign, v);
      nonfinite = _mm256_or_ps(nonfinite, _mm256_cmp_ps(magnitude, infinity, _CMP_NLT_UQ));
      largest = _mm256_max_ps(largest, magnitude);
      sum = _mm256_add_ps(sum, v);
    }
    const bool finite = _mm256_movemask_ps(nonfinite) == 0;
    const float top = ReduceMax(largest);
    sums[g] = ReduceAdd(sum);
    steps[g] = finite ? top / 32767.0f : NAN;
    const __m256 inverse = _mm256_set1_ps(top > 0.0f && finite ? 32767.0f / top : 0.0f);
    for (size_t i = 0; i < group_size; i += 8) {
      // Within +-32767.5, so the conversion stays within int16.
      const __m256i v = _mm256_cvtps_epi32(_mm256_mul_ps(LoadValues(xg + i), inverse));
      const __m256i packed = _mm256_packs_epi32(_mm256_permutevar8x32_epi32(v, order), v);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + g * group_size + i),
                       _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
    }
  }
}

// Codes the m rows of x into buffers that the calling thread keeps from product to
// product, so that a decoding step's products allocate nothing; they hold the result until
// this thread codes again.
template <int kBits, class T>
TOLVAN_AVX2 const CodedRows& CodeRows(const T* x, size_t m, size_t cols, size_t group_size) {
  thread_local CodedRows c;
  const size_t groups = cols / group_size;
  c.codes.resize(m * cols);
  c.steps.resize(m * groups);
  c.sums.resize(m * groups);
  for (size_t i = 0; i < m; ++i) {
    CodeRow<kBits>(x + i * cols, cols, group_size, c.codes.data() + i * cols,
                   c.steps.data() + i * groups, c.sums.data() + i * groups);
  }
  return c;
}

// The coded rows of x one row tile is multiplied with: codes, steps and sums of row i at
// codes + i * cols, steps + i * groups and sums + i * groups.
struct RowCodes {
  const int16_t* codes;
  const float* steps;
  const float* sums;
  size_t cols, groups;
};

// The pair of codes at p in every 32-bit lane.
TOLVAN_AVX2 inline __m256i CodePair(const int16_t* p) {
  return _mm256_castps_si256(_mm256_broadcast_ss(reinterpret_cast<const float*>(p)));
}

// 8 parameters of a bfloat16 or float32 array from index i, as floats.
TOLVAN_AVX2 inline __m256 LoadParams(const uint8_t* params, bool bf16, size_t i) {
  if (bf16) return LoadValues(reinterpret_cast<const uint16_t*>(params) + i);
  return _mm256_loadu_ps(reinterpret_cast<const float*>(params) + i);
}

// Pair k of each lane's word in w (see the file comment).
template <int kBits>
TOLVAN_AVX2 inline __m256i WordPairs(__m256i w, size_t k) {
  constexpr int kWidth = kBits == 4 ? 4 : 8;
  const __m256i low = _mm256_set1_epi32(kBits == 4 ? 0x000f000f : 0x00ff00ff);
  if (k == 0) return _mm256_and_si256(w, low);
  if (static_cast<int>(k + 1) * kWidth == 16) return _mm256_srli_epi16(w, 16 - kWidth);
  return _mm256_and_si256(_mm256_srli_epi16(w, static_cast<int>(k) * kWidth), low);
}

// The 16 rows of one row tile times kRows coded rows of x (from row `first` of c): lane r
// of out[i][h] is row 8 h + r's result for x row first + i. tiles: the row tile's first
// tile. Several rows of x share each widened weight vector.
template <int kBits, size_t kGroup, bool kBf16, size_t kRows>
TOLVAN_AVX2 inline void TileRowsDot(const uint8_t* tiles, const RowCodes& c, size_t first,
                                    __m256 (&out)[kRows][2]) {
  constexpr size_t kParamBytes = kBf16 ? 2 : 4;
  constexpr size_t kSteps = kGroup * kBits / 32;  // of 64 bytes: one word per row
  constexpr size_t kPairs = 16 / kBits;           // per word
  constexpr size_t kValuesPerWord = 32 / kBits;
  constexpr auto kTileBytes = static_cast<size_t>(tile_bytes(kGroup, kBits, kBf16));
  for (size_t r = 0; r < kRows; ++r) out[r][0] = out[r][1] = _mm256_setzero_ps();
  const int16_t* codes[kRows];
  for (size_t r = 0; r < kRows; ++r) codes[r] = c.codes + (first + r) * c.cols;
  for (size_t g = 0; g < c.groups; ++g, tiles += kTileBytes) {
    if (first == 0) {  // the first pass over this row tile
      const char* ahead = reinterpret_cast<const char*>(tiles) + kPrefetchBytes;
      for (size_t i = 0; i < kTileBytes; i += 64) _mm_prefetch(ahead + i, _MM_HINT_T0);
    }
    const uint8_t* words = tiles + 2 * kTileRows * kParamBytes;
    __m256i acc[kRows][2];
    for (size_t r = 0; r < kRows; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_si256();
#pragma GCC unroll 2
    for (size_t i = 0; i < kSteps; ++i) {
      __m256i w[2];
      for (size_t half = 0; half < 2; ++half) {
        w[half] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + 64 * i + 32 * half));
      }
#pragma GCC unroll 4
      for (size_t k = 0; k < kPairs; ++k) {
        const __m256i p0 = WordPairs<kBits>(w[0], k), p1 = WordPairs<kBits>(w[1], k);
        for (size_t r = 0; r < kRows; ++r) {
          const __m256i q = CodePair(codes[r] + g * kGroup + i * kValuesPerWord + 2 * k);
          acc[r][0] = _mm256_add_epi32(acc[r][0], _mm256_madd_epi16(p0, q));
          acc[r][1] = _mm256_add_epi32(acc[r][1], _mm256_madd_epi16(p1, q));
        }
      }
    }
    for (size_t half = 0; half < 2; ++half) {
      const __m256 scales = LoadParams(tiles, kBf16, kHalfRows * half);
      const __m256 biases = LoadParams(tiles, kBf16, kTileRows + kHalfRows * half);
      for (size_t r = 0; r < kRows; ++r) {
        const size_t row_group = (first + r) * c.groups + g;
        const __m256 scale = _mm256_mul_ps(scales, _mm256_set1_ps(c.steps[row_group]));
        __m256& y = out[r][half];
        y = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[r][half]), scale, y);
        y = _mm256_fmadd_ps(biases, _mm256_set1_ps(c.sums[row_group]), y);
      }
    }
  }
}

// y as bfloat16 bits rounded to nearest even (NaN stays a quiet NaN), as astype rounds.
TOLVAN_AVX2 inline __m128i ToBf16(__m256 y) {
  const __m256i bits = _mm256_castps_si256(y), high = _mm256_srli_epi32(bits, 16);
  const __m256i odd = _mm256_and_si256(high, _mm256_set1_epi32(1));
  const __m256i bias = _mm256_add_epi32(_mm256_set1_epi32(0x7fff), odd);
  const __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(bits, bias), 16);
  const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(y, y, _CMP_UNORD_Q));
  const __m256i narrowed =
      _mm256_blendv_epi8(rounded, _mm256_or_si256(high, _mm256_set1_epi32(0x40)), nan);
  const __m256i packed = _mm256_packus_epi32(narrowed, narrowed);
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08));
}

// Where a product writes: rows of `cols` values, float32 or bfloat16 bits.
struct Output {
  void* data;
  bool bf16;
  int64_t cols;
};

// Writes the results of x rows [first, first + kRows) for the first `rows` rows of the row
// tile starting at matrix row `row0`.
template <int kBits, size_t kGroup, bool kBf16, size_t kRows>
TOLVAN_AVX2 inline void StoreTileRows(const uint8_t* row_tile, const RowCodes& c, size_t first,
                                      const Output& out, int64_t row0, int64_t rows) {
  __m256 y[kRows][2];
  TileRowsDot<kBits, kGroup, kBf16, kRows>(row_tile, c, first, y);
  for (size_t r = 0; r < kRows; ++r) {
    const int64_t at = static_cast<int64_t>(first + r) * out.cols + row0;
    if (out.bf16) {
      alignas(32) uint16_t values[kTileRows];
      _mm_store_si128(reinterpret_cast<__m128i*>(values), ToBf16(y[r][0]));
      _mm_store_si128(reinterpret_cast<__m128i*>(values + kHalfRows), ToBf16(y[r][1]));
      std::memcpy(static_cast<uint16_t*>(out.data) + at, values, rows * sizeof(uint16_t));
    } else {
      alignas(32) float values[kTileRows];
      _mm256_store_ps(values, y[r][0]);
      _mm256_store_ps(values + kHalfRows, y[r][1]);
      std::memcpy(static_cast<float*>(out.data) + at, values, rows * sizeof(float));
    }
  }
}

template <int kBits, size_t kGroup, bool kBf16>
TOLVAN_AVX2 void TiledMatmul(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                             void* const* outs, size_t count, Ranges* shared) {
  const auto cols = static_cast<size_t>(ws[0].cols);
  // The coded rows' pointers, held by the frame: stores to the outputs cannot change them.
  const auto code = [&]() TOLVAN_AVX2 {
    const CodedRows& c = bf16 ? CodeRows<kBits>(static_cast<const uint16_t*>(x), m, cols, kGroup)
                              : CodeRows<kBits>(static_cast<const float*>(x), m, cols, kGroup);
    return RowCodes{c.codes.data(), c.steps.data(), c.sums.data(), cols, cols / kGroup};
  };
  const auto rows = [&](const RowCodes& c, const RowTileWork& work, int64_t i, auto kRows,
                        auto /*one tile*/) TOLVAN_AVX2 {
    const Output out{work.out, bf16, work.out_cols};
    StoreTileRows<kBits, kGroup, kBf16, kRows.value>(work.tiles, c, i, out, work.first_row,
                                                     work.rows);
  };
  run_row_tiles(ws, outs, count, m, shared, code, rows);
}

}  // namespace

bool avx2_tiles_supported(int bits) {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return (bits == 4 || bits == 8) && supported;
}

void avx2_tiled_matmul(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count, Ranges* shared) {
  dispatch_tiled<4, 8>(ws[0], [&](auto bits, auto group, auto params_bf16) {
    TiledMatmul<bits.value, group.value, params_bf16.value>(x, bf16, m, ws, outs, count, shared);
  });
}

}  // namespace tensor::kernels

#else  // not x86-64

namespace tensor::kernels {

bool avx2_tiles_supported(int) { return false; }

void avx2_tiled_matmul(const void*, bool, int64_t, const TiledMatrix*, void* const*, size_t,
                       Ranges*) {}

}  // namespace tensor::kernels

#endif
