// The tile layout of a transposed 4-, 5- or 8-bit packed matrix, for kernels whose vector
// lanes are matrix rows, and the products computed from it. Internal to the tensor library;
// QuantizedMatrix (quantized.h) is the public face.
//
// The rows are taken 16 at a time (the last tile padded with zero rows) and each such row
// tile is cut at the group boundaries. A tile of 16 rows by one group is, in order:
// - the 16 rows' scales of that group, then their 16 biases (bfloat16 or float32);
// - 4 and 8 bits: group_size * bits / 32 steps of 64 bytes: lane r (4 bytes) of step i is
//   the packed word i of row r's group, as in the checkpoint layout.
// - 5 bits: the low four bits of each value laid out as at 4 bits (group_size / 8 steps),
//   then for each step 16 mask bytes, whose bits are the values' top bits: bit b of the
//   first 8 belongs to the low nibble of byte b of the step, bit b of the last 8 to its
//   high nibble.
// Tiles follow row tile by row tile, group by group, so a product reads the matrix as one
// sequence, and one step gives 16 rows times 32 / bits values of each in a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "tensor/internal/quantized_kernels.h"
#include "tensor/parallel.h"
#include "tensor/small_buffer.h"

namespace tensor::kernels {

inline constexpr int64_t kTileRows = 16;

// A matrix in the tile layout: `tiles` holds tiled_bytes(...) bytes.
struct TiledMatrix {
  const uint8_t* tiles = nullptr;
  bool params_bf16 = true;
  int64_t rows = 0;
  int64_t cols = 0;
  int group_size = 64;
  int bits = 4;
};

// Bytes of one tile of 16 rows by one group.
constexpr int64_t tile_bytes(int group_size, int bits, bool params_bf16) {
  return 2 * kTileRows * (params_bf16 ? 2 : 4) + kTileRows * group_size * bits / 8;
}

// Bytes of the whole matrix w in the tile layout.
int64_t tiled_bytes(const PackedMatrix& w);

// Writes w in the tile layout to tiles[0, tiled_bytes(w)).
// REQUIRES: w.bits is 4, 5 or 8.
void pack_tiles(const PackedMatrix& w, uint8_t* tiles);

// Writes rows[0, count) of t (each in [0, t.rows)) back in the checkpoint layout, one after
// the other: weight count * cols * bits / 32 words, scales and biases count * cols /
// group_size values in t's parameter type.
void unpack_rows(const TiledMatrix& t, const int64_t* rows, int64_t count, uint32_t* weight,
                 void* scales, void* biases);

// Whether this processor has a tile kernel for `bits`: x86-64 with AVX-512 VNNI and VBMI
// for 4, 5 and 8 bits, x86-64 with AVX2 and FMA for 4 and 8 bits.
bool tiles_supported(int bits);

// For each of count matrices, outs[i][r, n] = sum_k x[r, k] * W_i[n, k] for the m rows of x
// ([m, cols]) and every row n of W_i, the dequantized matrix; outs[i] is [m, W_i.rows]. x
// and the outputs are float32, or bfloat16 bits when bf16 (each result rounded to nearest
// even). One pass serves all matrices: each thread codes x once, per group, to within
// 1/65024 of the group's largest magnitude, and the row tiles of all matrices are shared
// out together; everything else accumulates in integers or float32. A non-finite value in
// a row of x makes every output of that row NaN.
// REQUIRES: tiles_supported(bits); count >= 1; equal cols, bits, group size and parameter
// type.
void tiled_matmul_many(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count);

// The row tiles of tiled_matmul_many(x, bf16, m, ws, outs, count) that `tiles` hands the
// calling thread, computed on it alone (a thread of a team, parallel.h). tiles runs over
// the row tiles of all matrices, one after the other: row_tiles(ws, count) of them.
void tiled_matmul_part(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count, Ranges& tiles);
int64_t row_tiles(const TiledMatrix* ws, size_t count);

// The kernels behind them, one per instruction set: tiled_matmul_many when shared is
// null, else tiled_matmul_part with *shared. REQUIRES: *_tiles_supported(bits).
bool vnni_tiles_supported(int bits);
void vnni_tiled_matmul(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count, Ranges* shared);
bool avx2_tiles_supported(int bits);
void avx2_tiled_matmul(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count, Ranges* shared);

// The row tiles of all of count matrices, one after the other: matrix i's are
// [first_tile[i], first_tile[i + 1]).
struct TileIndex {
  TileIndex(const TiledMatrix* ws, size_t count);
  int64_t total() const { return first_tile[matrices]; }
  // The number within its matrix of row tile t, whose matrix is left in `matrix` (where
  // the search starts: consecutive tiles are found at once).
  int64_t locate(int64_t t, size_t& matrix) const {
    while (t >= first_tile[matrix + 1]) ++matrix;
    while (t < first_tile[matrix]) --matrix;
    return t - first_tile[matrix];
  }
  size_t matrices;
  detail::SmallBuffer<int64_t, 9> first_tile;  // matrices + 1 starts
};

// One or two neighbouring row tiles of a product: where their tiles and results lie.
struct RowTileWork {
  const uint8_t* tiles;  // the first row tile's first tile
  int64_t tile_stride;   // bytes from one row tile to the next
  void* out;             // their matrix's output: rows of out_cols values
  int64_t out_cols;
  int64_t first_row, rows;  // they hold the matrix's rows [first_row, first_row + rows)
};

// The frame of a tile kernel: runs a product over the row tiles of ws that `shared` hands
// the calling thread (all of them, shared out over the pool's threads, when shared is
// null). Each thread calls code() once, before its first row tile, for its coded rows of
// x; then rows(coded, work, i, std::integral_constant<size_t, k>{}, tiles) computes the
// products of `work` with rows [i, i + k) of x: four at a time, then one by one. When x
// has at least kPairsFrom rows (0: never), two neighbouring row tiles of one matrix and
// one piece go together (tiles an integral constant 2), so that a kernel can use each
// code of x twice; a row tile without such a neighbour goes alone (tiles 1). Without
// `shared`, the pieces then hold whole pairs of row tiles (0 and 1, 2 and 3, ...).
template <int64_t kPairsFrom = 0, class Code, class Rows>
void run_row_tiles(const TiledMatrix* ws, void* const* outs, size_t count, int64_t m,
                   Ranges* shared, Code&& code, Rows&& rows) {
  const TileIndex index(ws, count);
  const int64_t row_tile_bytes =
      ws[0].cols / ws[0].group_size * tile_bytes(ws[0].group_size, ws[0].bits, ws[0].params_bf16);
  const bool pairs = kPairsFrom > 0 && m >= kPairsFrom;
  const auto run = [&](auto& ranges) {
    // Each thread codes x itself, so that no thread waits for another before it streams.
    std::optional<std::invoke_result_t<Code&>> coded;
    const auto each_rows_of_x = [&](const RowTileWork& work, auto tiles) {
      int64_t i = 0;
      for (; i + 4 <= m; i += 4) rows(*coded, work, i, std::integral_constant<size_t, 4>{}, tiles);
      for (; i < m; ++i) rows(*coded, work, i, std::integral_constant<size_t, 1>{}, tiles);
    };
    int64_t begin, end;
    size_t matrix = 0;
    while (ranges.next(begin, end)) {
      if (!coded) coded = code();
      for (int64_t t = begin; t < end;) {
        const int64_t local = index.locate(t, matrix);
        const TiledMatrix& w = ws[matrix];
        const int64_t first = local * kTileRows;
        const bool pair = pairs && t + 1 < end && first + kTileRows < w.rows;
        const RowTileWork work{w.tiles + local * row_tile_bytes,
                               row_tile_bytes,
                               outs[matrix],
                               w.rows,
                               first,
                               std::min((pair ? 2 : 1) * kTileRows, w.rows - first)};
        if constexpr (kPairsFrom > 0) {
          if (pair) {
            each_rows_of_x(work, std::integral_constant<size_t, 2>{});
            t += 2;
            continue;
          }
        }
        each_rows_of_x(work, std::integral_constant<size_t, 1>{});
        t += 1;
      }
    }
  };
  const int64_t total = index.total(), cost = kTileRows * ws[0].cols * m;
  if (shared) return run(*shared);
  if (!pairs) return parallel_ranges(total, cost, run);
  // Pieces of pairs: pieces of single row tiles would keep small matrices from pairing.
  struct PairPieces {
    Ranges& pairs;
    int64_t total;
    bool next(int64_t& begin, int64_t& end) {
      if (!pairs.next(begin, end)) return false;
      begin *= 2;
      end = std::min(2 * end, total);
      return true;
    }
  };
  parallel_ranges((total + 1) / 2, 2 * cost, [&](Ranges& ranges) {
    PairPieces pieces{ranges, total};
    run(pieces);
  });
}

// Calls kernel(bits, group, params_bf16) with std::integral_constant values of the bits,
// group size and parameter type of w, for a kernel instantiated for kBits only.
// REQUIRES: w.bits is one of kBits; w.group_size is 32, 64 or 128.
template <int... kBits, class Kernel>
void dispatch_tiled(const TiledMatrix& w, Kernel&& kernel) {
  const auto with_group = [&](auto bits) {
    const auto with_params = [&](auto group) {
      if (w.params_bf16) return kernel(bits, group, std::true_type{});
      return kernel(bits, group, std::false_type{});
    };
    switch (w.group_size) {
      case 32:
        return with_params(std::integral_constant<size_t, 32>{});
      case 64:
        return with_params(std::integral_constant<size_t, 64>{});
      default:
        return with_params(std::integral_constant<size_t, 128>{});
    }
  };
  ((w.bits == kBits ? with_group(std::integral_constant<int, kBits>{}) : void()), ...);
}

}  // namespace tensor::kernels
