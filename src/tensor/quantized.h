// Affine group quantization of matrices and products with quantized matrices.
//
// Layout: a logical [rows, cols] matrix with b bits and group size g is `weight` uint32
// [rows, cols*b/32], `scales` and `biases` [rows, cols/g]; value = scale*q + bias of its
// group. Every row of `weight` is a little-endian bit stream of b-bit values: for 4 and 8
// bits that is value j of a word in bits b*j .. b*j+b-1; for 3, 5 and 6 bits each pack of
// 8 values fills b bytes. All functions are eager and thread-safe; they throw
// std::invalid_argument("[op] ...") naming the offending shapes or values.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "tensor/array.h"
#include "tensor/parallel.h"

namespace tensor {

namespace kernels {
struct TiledMatrix;
}  // namespace kernels

// The bit widths and group sizes of the layout; error texts are built from these lists.
inline constexpr std::array<int, 5> kQuantizedBits{3, 4, 5, 6, 8};
inline constexpr std::array<int, 3> kQuantizedGroupSizes{32, 64, 128};

// Quantizes the float matrix w ([..., cols], cols a multiple of group_size) per group of
// group_size values along the last axis: bias = the group's minimum, scale = (max - min)
// / (2^bits - 1) (at least 1e-7, so a constant group keeps its value exactly with q = 0),
// both rounded to w's dtype first; then q = round((w - bias) / scale) clamped to
// [0, 2^bits - 1]. Returns (weight uint32 [..., cols*bits/32], scales, biases [...,
// cols/group_size]), scales and biases in w's dtype. Throws on a non-finite value.
std::tuple<Array, Array, Array> quantize(const Array& w, int64_t group_size = 64, int64_t bits = 4);

// The float matrix [rows, cols] that (w [rows, cols*bits/32], scales, biases) describe,
// in the scales' dtype.
Array dequantize(const Array& w, const Array& scales, const Array& biases, int64_t group_size = 64,
                 int64_t bits = 4);

// x @ dequantize(w).T when transpose (w packs [n, k]), else x @ dequantize(w) (w packs
// [k, n]); x is [..., k] float32, bfloat16 or float16, the result [..., n] in x's dtype.
// Computed from the packed words without materialising the float matrix; accumulates in
// float32.
Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases,
                       bool transpose = true, int64_t group_size = 64, int64_t bits = 4);

// A quantized matrix prepared once for many products x @ W.T, as a linear layer or a tied
// output projection holds it. It keeps the same values in the order this machine's kernels
// read fastest: on x86-64 processors with AVX-512 VNNI and VBMI, 4-, 5- and 8-bit matrices are
// regrouped into tiles of 16 rows (internal/quantized_tiles.h), which stream from memory as one
// sequence, from shared regions of huge pages that live as long as the model's matrices
// (counted as active memory, never cached); otherwise it keeps the arrays as given. Copies
// share their storage.
class QuantizedMatrix {
 public:
  // From (w [rows, cols*bits/32], scales, biases), checked as quantized_matmul checks them.
  QuantizedMatrix(const Array& w, const Array& scales, const Array& biases, int64_t group_size = 64,
                  int64_t bits = 4);

  int64_t rows() const { return rows_; }
  int64_t cols() const { return cols_; }
  int64_t group_size() const { return group_size_; }
  int64_t bits() const { return bits_; }
  // Whether the rows are kept in tiles.
  bool tiled() const { return tiled_; }

  // x @ dequantize(w).T for x [..., cols] float32, bfloat16 or float16; the result
  // [..., rows] in x's dtype. As quantized_matmul(x, w, scales, biases, true, ...), except
  // that tiled products code each group of x as two bytes per value, off by at most 1/65024
  // of the group's largest magnitude (far below bfloat16's rounding); a non-finite value
  // makes every output of its row NaN.
  Array matmul(const Array& x) const;

  // matmul(x) of each matrix in `matrices` (all with x's last axis as cols). When all are
  // tiled alike, one pass serves them: x is coded once and the threads start once, as a
  // layer's query, key and value projections of one input want.
  static std::vector<Array> matmul_many(const Array& x,
                                        const std::vector<const QuantizedMatrix*>& matrices);

  // Whether matmul_many(x, matrices) is one pass over matrices tiled alike, which the
  // threads of a team can share (matmul_part).
  static bool tiled_alike(const std::vector<const QuantizedMatrix*>& matrices);

  // The row tiles (16 rows each, the last of a matrix maybe fewer) of tiled_alike matrices,
  // all together: the items of the SharedLoop (parallel.h) that matmul_part takes.
  static int64_t row_tiles(const std::vector<const QuantizedMatrix*>& matrices);

  // One team thread's part of matmul_many(x, matrices): the row tiles `tiles` hands it,
  // written into outs[i] ([..., rows of matrix i] in x's dtype, made by the caller and
  // shared by the team); together the team's threads write all of it, with the same
  // values. REQUIRES: tiled_alike(matrices); x bfloat16 or float32.
  static void matmul_part(const Array& x, const std::vector<const QuantizedMatrix*>& matrices,
                          std::vector<Array>& outs, Ranges& tiles);

  // The bytes that a product over tiled_alike matrices reads for its items from row tile
  // `tile` (counted as row_tiles counts them) to the end of that tile's matrix.
  static std::span<const uint8_t> tile_bytes_from(
      const std::vector<const QuantizedMatrix*>& matrices, int64_t tile);

  // How many times a matrix of this process has been destroyed, assigned to or moved from.
  // While the count stays the same, pointers to matrices stay valid and the matrices keep
  // their values: work laid out once over some matrices (SharedProducts) checks this count
  // instead of each matrix.
  static uint64_t changes();

  // The float matrix [rows, cols], in the scales' dtype.
  Array dequantize() const;

  // (w, scales, biases) in the checkpoint layout: the arrays given, or rebuilt from the tiles.
  std::tuple<Array, Array, Array> packed() const;

  // Bytes of the storage the matrix holds (the arrays given, or the tiles).
  size_t nbytes() const;

  // The rows `indices` (int32 or uint32, any shape; negative ones count from the end) of
  // the float matrix: [indices..., cols] in the scales' dtype, as an embedding lookup
  // needs. Throws std::out_of_range naming an index outside [-rows, rows).
  Array dequantize_rows(const Array& indices) const;

 private:
  // Counts in changes() each end of its matrix's values: the matrix destroyed, assigned to
  // or moved from. Copying a matrix changes none.
  struct ChangeNote {
    ChangeNote() = default;
    ChangeNote(const ChangeNote&) = default;
    ChangeNote(ChangeNote&&) noexcept;
    ChangeNote& operator=(const ChangeNote&);
    ChangeNote& operator=(ChangeNote&&) noexcept;
    ~ChangeNote();
  };

  // matmul(x) of each of ms, all tiled alike, in one pass of the tile kernels.
  static std::vector<Array> tiled_products(const Array& x,
                                           const std::vector<const QuantizedMatrix*>& ms);
  // The tiles as the kernels see them. REQUIRES: tiled().
  kernels::TiledMatrix tile_view() const;
  // The rows `rows` ([0, rows)) of the tiled matrix in the checkpoint layout: (w, scales,
  // biases) of rows.size() rows.
  std::tuple<Array, Array, Array> unpack_tiles(const std::vector<int64_t>& rows) const;
  // The same rows as floats, [rows.size(), cols].
  Array dequantize_tiles(const std::vector<int64_t>& rows) const;

  int64_t rows_, cols_;
  int64_t group_size_, bits_;
  bool tiled_;
  Array weight_, scales_, biases_;  // as given, when not tiled
  Array tiles_;                     // uint32 words of the tile layout, when tiled
  Dtype params_dtype_;
  ChangeNote change_note_;
};

}  // namespace tensor
