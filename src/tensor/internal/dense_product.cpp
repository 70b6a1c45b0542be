#include "tensor/internal/dense_product.h"

#include <algorithm>
#include <cstring>

#include "tensor/parallel.h"

#if defined(__x86_64__)
// GCC 12 flags the deliberately undefined pass-through operands inside its own AVX-512
// intrinsics once they are inlined into the kernels.
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

// The instruction sets of these kernels, enabled per function so that the rest of the
// library still runs on any x86-64 processor.
#define TOLVAN_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")))
#endif

namespace tensor::kernels {
namespace {

constexpr int64_t kPanelRows = 32;
// Weight rows per tile: 12 x 2 accumulators, 2 panel vectors and a broadcast fit in the
// 32 vector registers.
constexpr int kTileColumns = 12;
// Columns per work item: weight rows that one thread sweeps over the whole of A.
constexpr int64_t kChunkColumns = 16 * kTileColumns;

// Bytes of one k-step of a panel: 32 rows of one float32 or of a pair of bfloat16 values.
constexpr size_t kStepBytes = kPanelRows * 4;

int64_t steps(int64_t k, Dtype dtype) { return dtype == Dtype::float32 ? k : (k + 1) / 2; }

}  // namespace

PackedRows::PackedRows(int64_t m, int64_t k, Dtype dtype)
    : m_(m),
      k_(k),
      dtype_(dtype),
      panel_bytes_(size_t(steps(k, dtype)) * kStepBytes),
      data_({panels() * int64_t(panel_bytes_) / 4}, Dtype::uint32) {
  if (m % kPanelRows != 0) std::memset(bytes() + (panels() - 1) * panel_bytes_, 0, panel_bytes_);
}

void PackedRows::pack(int64_t first, int64_t count, const void* rows, int64_t ld) {
  // A k-step is one 32-bit word of a row either way: a float32, or a pair of bfloat16
  // values (an odd k ends in a lone value, whose pair is completed with a zero).
  const size_t element = dtype_ == Dtype::float32 ? 4 : 2;
  const int64_t words = k_ * int64_t(element) / 4;
  for (int64_t r = 0; r < count; ++r) {
    const uint8_t* row = static_cast<const uint8_t*>(rows) + r * ld * int64_t(element);
    uint32_t* out = reinterpret_cast<uint32_t*>(bytes() + (first + r) / kPanelRows * panel_bytes_) +
                    (first + r) % kPanelRows;
    for (int64_t s = 0; s < words; ++s) std::memcpy(out + s * kPanelRows, row + 4 * s, 4);
    if (words < steps(k_, dtype_)) {
      uint16_t last;
      std::memcpy(&last, row + 4 * words, 2);
      out[words * kPanelRows] = last;
    }
  }
}

void dense_product_rows(const void* x, int64_t m, int64_t k, Dtype dtype, const void* b, int64_t n,
                        const float* bias, float* c) {
  PackedRows packed(m, k, dtype);
  const size_t row_bytes = size_t(k) * (dtype == Dtype::float32 ? 4 : 2);
  parallel_for(packed.panels(), kPanelRows * k, [&](int64_t begin, int64_t end) {
    const int64_t first = begin * kPanelRows, last = std::min(m, end * kPanelRows);
    packed.pack(first, last - first, static_cast<const uint8_t*>(x) + first * row_bytes, k);
  });
  dense_product(packed, n, b, k, bias, c, n);
}

#if defined(__x86_64__)
namespace {

// Stores the valid rows of a tile's accumulators (lanes are rows; acc[j] is column j),
// plus bias, to c: the tile goes to a buffer column by column and leaves it row by row, so
// that each row of c is written by one store instead of one scattered lane per row.
template <int NB>
TOLVAN_AVX512_BF16 void store_tile(const __m512 (&acc)[NB][2], const float* bias, float* c,
                                   int64_t ldc, int valid_rows) {
  alignas(64) float columns[NB][kPanelRows];
  for (int j = 0; j < NB; ++j) {
    _mm512_store_ps(columns[j], acc[j][0]);
    _mm512_store_ps(columns[j] + 16, acc[j][1]);
  }
  const __mmask16 mask = __mmask16((1u << NB) - 1);
  const __m512 bias_row = bias ? _mm512_maskz_loadu_ps(mask, bias) : _mm512_setzero_ps();
  const __m512i column_starts =
      _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                         _mm512_set1_epi32(int(kPanelRows)));
  for (int i = 0; i < valid_rows; ++i) {
    const __m512 row =
        _mm512_mask_i32gather_ps(_mm512_setzero_ps(), mask, column_starts, &columns[0][i], 4);
    _mm512_mask_storeu_ps(c + i * ldc, mask, _mm512_add_ps(row, bias_row));
  }
}

// Tiles of 32 panel rows by NB weight rows: accumulate every k-step, then store the valid
// rows (with bias) to c.
template <int NB>
TOLVAN_AVX512_BF16 void tile_f32(const float* panel, int64_t k, const float* b, int64_t ldb,
                                 const float* bias, float* c, int64_t ldc, int valid_rows) {
  __m512 acc[NB][2];
  for (int j = 0; j < NB; ++j) acc[j][0] = acc[j][1] = _mm512_setzero_ps();
  for (int64_t s = 0; s < k; ++s) {
    const __m512 a0 = _mm512_loadu_ps(panel + s * kPanelRows);
    const __m512 a1 = _mm512_loadu_ps(panel + s * kPanelRows + 16);
    for (int j = 0; j < NB; ++j) {
      const __m512 w = _mm512_set1_ps(b[j * ldb + s]);
      acc[j][0] = _mm512_fmadd_ps(a0, w, acc[j][0]);
      acc[j][1] = _mm512_fmadd_ps(a1, w, acc[j][1]);
    }
  }
  store_tile<NB>(acc, bias, c, ldc, valid_rows);
}

// One k-step of a bfloat16 tile: the panel's pairs at `step` times each weight row's pair.
template <int NB>
TOLVAN_AVX512_BF16 inline void pair_step(__m512 (&acc)[NB][2], const uint16_t* step,
                                         const int32_t (&pairs)[NB]) {
  const __m512bh a0 = (__m512bh)_mm512_loadu_si512(step);
  const __m512bh a1 = (__m512bh)_mm512_loadu_si512(step + 32);
  for (int j = 0; j < NB; ++j) {
    const __m512bh w = (__m512bh)_mm512_set1_epi32(pairs[j]);
    acc[j][0] = _mm512_dpbf16_ps(acc[j][0], a0, w);
    acc[j][1] = _mm512_dpbf16_ps(acc[j][1], a1, w);
  }
}

template <int NB>
TOLVAN_AVX512_BF16 void tile_bf16(const uint16_t* panel, int64_t k, const uint16_t* b, int64_t ldb,
                                  const float* bias, float* c, int64_t ldc, int valid_rows) {
  __m512 acc[NB][2];
  for (int j = 0; j < NB; ++j) acc[j][0] = acc[j][1] = _mm512_setzero_ps();
  int32_t pairs[NB];
  for (int64_t s = 0; s < k / 2; ++s) {
    for (int j = 0; j < NB; ++j) std::memcpy(&pairs[j], b + j * ldb + 2 * s, sizeof pairs[j]);
    pair_step<NB>(acc, panel + s * 2 * kPanelRows, pairs);
  }
  if (k % 2 == 1) {  // a lone last value: its pair's second half is zero on both sides
    for (int j = 0; j < NB; ++j) pairs[j] = int32_t(b[j * ldb + k - 1]);
    pair_step<NB>(acc, panel + k / 2 * 2 * kPanelRows, pairs);
  }
  store_tile<NB>(acc, bias, c, ldc, valid_rows);
}

template <int NB>
void tile(const void* panel, int64_t k, const void* b, int64_t ldb, const float* bias, float* c,
          int64_t ldc, int valid_rows, Dtype dtype) {
  if (dtype == Dtype::float32) {
    tile_f32<NB>(static_cast<const float*>(panel), k, static_cast<const float*>(b), ldb, bias, c,
                 ldc, valid_rows);
  } else {
    tile_bf16<NB>(static_cast<const uint16_t*>(panel), k, static_cast<const uint16_t*>(b), ldb,
                  bias, c, ldc, valid_rows);
  }
}

// The tile of `columns` (1 .. kTileColumns) weight rows.
void any_tile(int columns, const void* panel, int64_t k, const void* b, int64_t ldb,
              const float* bias, float* c, int64_t ldc, int valid_rows, Dtype dtype) {
  switch (columns) {
#define TOLVAN_TILE_CASE(NB) \
  case NB:                   \
    return tile<NB>(panel, k, b, ldb, bias, c, ldc, valid_rows, dtype);
    TOLVAN_TILE_CASE(1)
    TOLVAN_TILE_CASE(2)
    TOLVAN_TILE_CASE(3)
    TOLVAN_TILE_CASE(4)
    TOLVAN_TILE_CASE(5)
    TOLVAN_TILE_CASE(6)
    TOLVAN_TILE_CASE(7)
    TOLVAN_TILE_CASE(8)
    TOLVAN_TILE_CASE(9)
    TOLVAN_TILE_CASE(10)
    TOLVAN_TILE_CASE(11)
    TOLVAN_TILE_CASE(12)
#undef TOLVAN_TILE_CASE
  }
}

}  // namespace

bool dense_product_supported(Dtype dtype) {
  static const bool avx512 =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  static const bool bf16 = avx512 && __builtin_cpu_supports("avx512bf16");
  return dtype == Dtype::float32 ? avx512 : dtype == Dtype::bfloat16 && bf16;
}

void dense_product(const PackedRows& a, int64_t n, const void* b, int64_t ldb, const float* bias,
                   float* c, int64_t ldc) {
  const int64_t panels = a.panels(), chunks = (n + kChunkColumns - 1) / kChunkColumns;
  const size_t element = a.dtype() == Dtype::float32 ? 4 : 2;
  const int64_t k = a.depth();
  // Items run chunk by chunk, so that a thread's share sweeps its weight rows over all panels.
  parallel_for(panels * chunks, kPanelRows * kChunkColumns * k, [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t chunk = item / panels, p = item % panels;
      const int valid_rows = int(std::min(kPanelRows, a.rows() - p * kPanelRows));
      const int64_t last = std::min(n, (chunk + 1) * kChunkColumns);
      for (int64_t col = chunk * kChunkColumns; col < last; col += kTileColumns) {
        const int columns = int(std::min<int64_t>(kTileColumns, last - col));
        any_tile(columns, a.panel(p), k, static_cast<const uint8_t*>(b) + col * ldb * element, ldb,
                 bias ? bias + col : nullptr, c + p * kPanelRows * ldc + col, ldc, valid_rows,
                 a.dtype());
      }
    }
  });
}

#else

bool dense_product_supported(Dtype) { return false; }

void dense_product(const PackedRows&, int64_t, const void*, int64_t, const float*, float*,
                   int64_t) {}

#endif

}  // namespace tensor::kernels
