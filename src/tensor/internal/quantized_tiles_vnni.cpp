// Products with matrices in the tile layout (quantized_tiles.h) by vpdpbusd, whose 16 int32
// lanes here are 16 rows: one step of a tile (64 bytes) times the 4-byte codes of its
// values, broadcast to every lane, is one dot product per 32 / bits values. The int32
// sums of a whole group stay in lanes, so the scales and biases apply once per tile of 16
// rows by one group, with no reduction across lanes, and the matrix is read as one
// sequence, which the hardware prefetchers follow without help.
//
// The activations are coded as byte_codes_avx512.h says, 32 bytes per 16 values: 16 bytes
// of h, then 16 of l, each in the order the weight bytes hold the values:
// - 4 bits: a byte holds an even value (low nibble) and the next odd one (high nibble),
//   so the codes of the 8 even values come first, then those of the 8 odd ones; step s of
//   a pair of steps multiplies its low nibbles by bytes 4s .. 4s + 3 and its high nibbles by
//   bytes 8 + 4s .. 8 + 4s + 3.
// - 5 bits: as at 4 bits, after each value's top bit from the step's masks has been added
//   to its nibble as 16.
// - 8 bits: the values in order; step s of four multiplies bytes 4s .. 4s + 3.
// A group's sum 256 h + l fits in int32 with room to spare; past 2^24 its conversion to
// float rounds it by at most 2^-24 of itself.
#include "tensor/internal/quantized_tiles.h"

#if defined(__x86_64__)

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "tensor/internal/byte_codes_avx512.h"
#include "tensor/internal/page_touch.h"
#include "tensor/parallel.h"

namespace tensor::kernels {
namespace {

// Code bytes per 16 values: 16 of h, 16 of l.
constexpr size_t kCodeBytes = 32;

// How far ahead a product starts the pages of its matrix (page_touch.h), on its first
// pass over a row tile. Cold, 9216 x 1024, two threads, one row of x: 4 bits at 0.88-0.93
// of a plain read of the same bytes without, 0.99-1.28 with (4-12 KiB alike); 5 bits
// 0.80-0.90 to 0.92-1.11; 8 bits gain less.
constexpr size_t kPageAheadBytes = 8 << 10;

// How far ahead a product asks for each line of its weights, on its first pass over a row
// tile (0: not at all). Where unpacking takes many instructions, the out-of-order window
// holds too few loads to keep the memory busy. 5 bits: cold, 3072 x 1024, two threads, one
// row of x 33 GB/s without and 47-50 with (best of 4 to 32 KiB), four rows 32 and 37.
// 4 bits: no gain on the machine of those figures, a decoding step of the small model 6%
// faster at 4 KiB on a Zen 5 (2 and 8 KiB gain less, 16 KiB loses). 8 bits lose on both
// (up to a third at 8 KiB on the first, 3% at 4 KiB on the Zen 5).
constexpr size_t LinePrefetchBytes(int bits) {
  return bits == 4 ? 4 << 10 : bits == 5 ? 8 << 10 : 0;
}

// From how many rows of x two row tiles go together (quantized_tiles.h), so that each
// broadcast code serves two dot products. Where the weights stream from memory, with one
// to four rows, pairs lose (4 rows: 15% slower); from 16 rows, whose passes read the
// weights from cache, they gain: a prefill of 16 positions 5%, of 160 9-11%.
constexpr int64_t kPairsFromRows = 16;

// The coded rows of x.
struct CodedRows {
  std::vector<int8_t> codes;  // 2 per value, row after row
  std::vector<float> steps;   // per row and group: what one unit of 256 h + l is worth
  std::vector<float> sums;    // per row and group: the sum of x
};

// Codes the m rows of x into buffers that the calling thread keeps from product to
// product, so that a decoding step's products allocate nothing; they hold the result until
// this thread codes again.
template <int kBits, class T>
TOLVAN_VNNI const CodedRows& CodeRows(const T* x, size_t m, size_t cols, size_t group_size) {
  thread_local CodedRows c;
  const size_t groups = cols / group_size;
  c.codes.resize(2 * m * cols);
  c.steps.resize(m * groups);
  c.sums.resize(m * groups);
  for (size_t i = 0; i < m; ++i) {
    int8_t* row_codes = c.codes.data() + 2 * i * cols;
    code_groups(x + i * cols, groups, group_size, c.steps.data() + i * groups,
                c.sums.data() + i * groups, [&](__m512i h, __m512i l, size_t k) TOLVAN_VNNI {
                  store_code_pairs<kBits != 8>(h, l, row_codes + 2 * k);
                });
  }
  return c;
}

// The 4 code bytes a dot product multiplies, read where they lie.
using Codes4 = int32_t __attribute__((may_alias, aligned(1)));

// acc + the byte dot products of w with the 4 code bytes at q in every lane. GCC loads
// broadcast operands with separate instructions; the embedded broadcast keeps the load
// inside the dot product (7% faster with the weights in cache).
TOLVAN_VNNI inline __m512i DotCodes(__m512i acc, __m512i w, const int8_t* q) {
  asm("vpdpbusd %2%{1to16%}, %1, %0"
      : "+v"(acc)
      : "v"(w), "m"(*reinterpret_cast<const Codes4*>(q)));
  return acc;
}

// The 64 mask bits at p.
inline __mmask64 LoadMask(const uint8_t* p) {
  uint64_t bits;
  std::memcpy(&bits, p, 8);
  return bits;
}

// The code bytes at q as a vector of 16 copies, for dot products that share it. Written out
// so that GCC cannot fold the load into each of them as an embedded broadcast: one
// broadcast per dot product holds vpdpbusd to two thirds of its rate on Zen 5.
TOLVAN_VNNI inline __m512i BroadcastCodes(const int8_t* q) {
  __m512i codes;
  asm("vpbroadcastd %1, %0" : "=v"(codes) : "m"(*reinterpret_cast<const Codes4*>(q)));
  return codes;
}

// acc[t] + the byte dot products of w[t] with the 4 code bytes at q in every lane.
template <size_t kTiles>
TOLVAN_VNNI inline void DotTiles(__m512i (&acc)[kTiles], const __m512i (&w)[kTiles],
                                 const int8_t* q) {
  if constexpr (kTiles == 1) {
    acc[0] = DotCodes(acc[0], w[0], q);
  } else {
    const __m512i codes = BroadcastCodes(q);
    for (size_t t = 0; t < kTiles; ++t) acc[t] = _mm512_dpbusd_epi32(acc[t], w[t], codes);
  }
}

// The coded rows of x row tiles are multiplied with: codes, steps and sums of row i at
// codes + i * 2 * cols, steps + i * groups and sums + i * groups.
struct RowCodes {
  const int8_t* codes;
  const float* steps;
  const float* sums;
  size_t cols, groups;
};

// kTiles row tiles of 16 rows (the first at `tiles`, the next tile_stride bytes on) times
// kRows coded rows of x (from row `first` of c): lane r of out[i][t] is row r of tile t's
// result for x row first + i. Several rows of x share each unpacked weight vector; two
// tiles share each broadcast code. Independent chains of sums keep a dot product from
// waiting for the one before it: with one row of x, for h and for l one per step parity
// and per nibble at 4 and 5 bits (four), per step modulo 8 at 8 bits (eight, four with
// two tiles), measured 10% faster than one chain each with the weights in cache; with
// several rows, the rows' chains (one per step parity for one tile) are already enough.
template <int kBits, size_t kGroup, bool kBf16, size_t kRows, size_t kTiles>
TOLVAN_VNNI inline void TileRowsDot(const uint8_t* tiles, size_t tile_stride, const RowCodes& c,
                                    size_t first, __m512 (&out)[kRows][kTiles]) {
  constexpr size_t kParamBytes = kBf16 ? 2 : 4;
  // Steps of 64 bytes: 8 values per lane at 4 and 5 bits, 4 at 8 bits.
  constexpr size_t kSteps = kBits == 8 ? kGroup / 4 : kGroup / 8;
  constexpr auto kTileBytes = static_cast<size_t>(tile_bytes(kGroup, kBits, kBf16));
  // Chains per row and tile besides the step parity: per nibble, or per step modulo 4 (or
  // 2) at 8 bits; and the parities, which would need too many registers for 4 rows by 2.
  constexpr size_t kChains = kRows > 1 ? 1 : kBits == 8 ? 4 / kTiles : 2;
  constexpr size_t kParities = kRows * kTiles > 4 ? 1 : 2;
  const __m512i low_nibbles = _mm512_set1_epi8(0x0f), sixteen = _mm512_set1_epi8(16);
  for (size_t r = 0; r < kRows; ++r) {
    for (size_t t = 0; t < kTiles; ++t) out[r][t] = _mm512_setzero_ps();
  }
  const int8_t* codes[kRows];
  for (size_t r = 0; r < kRows; ++r) codes[r] = c.codes + 2 * (first + r) * c.cols;
  for (size_t g = 0; g < c.groups; ++g, tiles += kTileBytes) {
    for (size_t t = 0; t < kTiles; ++t) {
      const uint8_t* tile = tiles + t * tile_stride;
      if (first == 0) {  // the first pass over this row tile
        touch_page_starts(tile, kPageAheadBytes, kPageAheadBytes + kTileBytes);
        if constexpr (LinePrefetchBytes(kBits) > 0) {
          const char* lines = reinterpret_cast<const char*>(tile) + LinePrefetchBytes(kBits);
          for (size_t i = 0; i < kTileBytes; i += 64) _mm_prefetch(lines + i, _MM_HINT_T0);
        }
      }
    }
    __m512i h[kRows][kChains][kParities][kTiles], l[kRows][kChains][kParities][kTiles];
    for (size_t r = 0; r < kRows; ++r) {
      for (size_t k = 0; k < kChains; ++k) {
        for (size_t p = 0; p < kParities; ++p) {
          for (size_t t = 0; t < kTiles; ++t)
            h[r][k][p][t] = l[r][k][p][t] = _mm512_setzero_si512();
        }
      }
    }
#pragma GCC unroll 32
    for (size_t i = 0; i < kSteps; ++i) {
      __m512i w[kTiles];
      for (size_t t = 0; t < kTiles; ++t) {
        w[t] = _mm512_loadu_si512(tiles + t * tile_stride + 2 * kTileRows * kParamBytes + 64 * i);
        // Keeps w in a register: GCC would otherwise read the weights from memory once for
        // each nibble.
        asm("" : "+v"(w[t]));
      }
      const size_t k = i % kParities;
      if constexpr (kBits != 8) {
        __m512i even[kTiles], odd[kTiles];
        for (size_t t = 0; t < kTiles; ++t) {
          even[t] = _mm512_and_si512(w[t], low_nibbles);
          odd[t] = _mm512_and_si512(_mm512_srli_epi16(w[t], 4), low_nibbles);
          if constexpr (kBits == 5) {
            const uint8_t* top_bits =
                tiles + t * tile_stride + 2 * kTileRows * kParamBytes + kSteps * 64 + 16 * i;
            even[t] = _mm512_mask_add_epi8(even[t], LoadMask(top_bits), even[t], sixteen);
            odd[t] = _mm512_mask_add_epi8(odd[t], LoadMask(top_bits + 8), odd[t], sixteen);
          }
        }
        constexpr size_t kOdd = kChains > 1 ? 1 : 0;
        for (size_t r = 0; r < kRows; ++r) {
          const int8_t* q = codes[r] + g * 2 * kGroup + i / 2 * kCodeBytes + i % 2 * 4;
          DotTiles(h[r][0][k], even, q);
          DotTiles(h[r][kOdd][k], odd, q + 8);
          DotTiles(l[r][0][k], even, q + 16);
          DotTiles(l[r][kOdd][k], odd, q + 24);
        }
      } else {
        const size_t chain = i % 4 % kChains, parity = kChains > 1 ? i / 4 % kParities : k;
        for (size_t r = 0; r < kRows; ++r) {
          const int8_t* q = codes[r] + g * 2 * kGroup + i / 4 * kCodeBytes + i % 4 * 4;
          DotTiles(h[r][chain][parity], w, q);
          DotTiles(l[r][chain][parity], w, q + 16);
        }
      }
    }
    for (size_t t = 0; t < kTiles; ++t) {
      const uint8_t* tile = tiles + t * tile_stride;
      const __m512 scales = load_params(tile, kBf16, 0);
      const __m512 biases = load_params(tile, kBf16, kTileRows);
      for (size_t r = 0; r < kRows; ++r) {
        __m512i hs = _mm512_setzero_si512(), ls = hs;
        for (size_t k = 0; k < kChains; ++k) {
          for (size_t p = 0; p < kParities; ++p) {
            hs = _mm512_add_epi32(hs, h[r][k][p][t]);
            ls = _mm512_add_epi32(ls, l[r][k][p][t]);
          }
        }
        const size_t row_group = (first + r) * c.groups + g;
        const __m512i sum = _mm512_add_epi32(_mm512_slli_epi32(hs, 8), ls);
        const __m512 scale = _mm512_mul_ps(scales, _mm512_set1_ps(c.steps[row_group]));
        out[r][t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), scale, out[r][t]);
        out[r][t] = _mm512_fmadd_ps(biases, _mm512_set1_ps(c.sums[row_group]), out[r][t]);
      }
    }
  }
}

// Stores the lanes of y in `present` at p: as float32, or as bfloat16 bits rounded to
// nearest even (NaN stays a quiet NaN), as astype rounds.
TOLVAN_VNNI inline void StoreLanes(__m512 y, __mmask16 present, float* p) {
  _mm512_mask_storeu_ps(p, present, y);
}
TOLVAN_VNNI inline void StoreLanes(__m512 y, __mmask16 present, uint16_t* p) {
  const __m512i bits = _mm512_castps_si512(y), high = _mm512_srli_epi32(bits, 16);
  const __m512i odd = _mm512_and_si512(high, _mm512_set1_epi32(1));
  const __m512i bias = _mm512_add_epi32(_mm512_set1_epi32(0x7fff), odd);
  const __m512i rounded = _mm512_srli_epi32(_mm512_add_epi32(bits, bias), 16);
  const __mmask16 nan = _mm512_cmp_ps_mask(y, y, _CMP_UNORD_Q);
  const __m512i narrowed =
      _mm512_mask_mov_epi32(rounded, nan, _mm512_or_si512(high, _mm512_set1_epi32(0x40)));
  _mm256_mask_storeu_epi16(p, present, _mm512_cvtepi32_epi16(narrowed));
}

// Where a product writes: rows of `cols` values, float32 or bfloat16 bits.
struct Output {
  void* data;
  bool bf16;
  int64_t cols;
};

// Writes the results of x rows [first, first + kRows) for the rows of `work`.
template <int kBits, size_t kGroup, bool kBf16, size_t kRows, size_t kTiles>
TOLVAN_VNNI inline void StoreTileRows(const RowTileWork& work, const RowCodes& c, size_t first,
                                      const Output& out) {
  __m512 y[kRows][kTiles];
  TileRowsDot<kBits, kGroup, kBf16, kRows, kTiles>(
      work.tiles, static_cast<size_t>(work.tile_stride), c, first, y);
  for (size_t t = 0; t < kTiles; ++t) {
    const int64_t rows = std::min(kTileRows, work.rows - kTileRows * static_cast<int64_t>(t));
    const auto present = static_cast<__mmask16>((1u << rows) - 1);
    for (size_t r = 0; r < kRows; ++r) {
      const int64_t at = static_cast<int64_t>(first + r) * out.cols + work.first_row +
                         kTileRows * static_cast<int64_t>(t);
      if (out.bf16) {
        StoreLanes(y[r][t], present, static_cast<uint16_t*>(out.data) + at);
      } else {
        StoreLanes(y[r][t], present, static_cast<float*>(out.data) + at);
      }
    }
  }
}

// Codes the m rows of x on the calling thread (its own buffers) as kBits wants them.
template <int kBits, size_t kGroup>
TOLVAN_VNNI RowCodes CodeInput(const void* x, bool bf16, int64_t m, size_t cols) {
  const auto rows = static_cast<size_t>(m);
  const CodedRows& coded =
      bf16 ? CodeRows<kBits>(static_cast<const uint16_t*>(x), rows, cols, kGroup)
           : CodeRows<kBits>(static_cast<const float*>(x), rows, cols, kGroup);
  return RowCodes{coded.codes.data(), coded.steps.data(), coded.sums.data(), cols, cols / kGroup};
}

template <int kBits, size_t kGroup, bool kBf16>
TOLVAN_VNNI void TiledMatmul(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                             void* const* outs, size_t count, Ranges* shared) {
  const auto cols = static_cast<size_t>(ws[0].cols);
  // The coded rows' pointers, held by the frame: stores to the outputs cannot change them.
  const auto code = [&]() TOLVAN_VNNI { return CodeInput<kBits, kGroup>(x, bf16, m, cols); };
  const auto rows = [&](const RowCodes& c, const RowTileWork& work, int64_t i, auto kRows,
                        auto kTiles) TOLVAN_VNNI {
    const Output out{work.out, bf16, work.out_cols};
    StoreTileRows<kBits, kGroup, kBf16, kRows.value, kTiles.value>(work, c, i, out);
  };
  run_row_tiles<kPairsFromRows>(ws, outs, count, m, shared, code, rows);
}

}  // namespace

bool vnni_tiles_supported(int bits) {
  return (bits == 4 || bits == 5 || bits == 8) && vnni_supported();
}

void vnni_tiled_matmul(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count, Ranges* shared) {
  dispatch_tiled<4, 5, 8>(ws[0], [&](auto bits, auto group, auto params_bf16) {
    TiledMatmul<bits.value, group.value, params_bf16.value>(x, bf16, m, ws, outs, count, shared);
  });
}

}  // namespace tensor::kernels

#else  // not x86-64

namespace tensor::kernels {

bool vnni_tiles_supported(int) { return false; }

void vnni_tiled_matmul(const void*, bool, int64_t, const TiledMatrix*, void* const*, size_t,
                       Ranges*) {}

}  // namespace tensor::kernels

#endif
