/*
 * Packs float matrices into small integers with one scale and bias per group of columns, expands
 * them back and multiplies inputs by them. The free functions validate the three packed arrays,
 * wrap them in views of raw pointers and run either a loop over rows or a kernel. QuantizedMatrix
 * repacks the arrays into one buffer of tiles when the kernels support the bit width, and
 * otherwise keeps them and falls back on the free functions. Reading a tiled matrix goes back
 * through the packed form, so both storages share one decoding formula. A process-wide counter
 * records when ChangeNote objects are moved, assigned or destroyed.
 */
#include "tensor/quantized.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

#include "tensor/internal/allocator.h"
#include "tensor/internal/ops_common.h"
#include "tensor/internal/quantized_kernels.h"
#include "tensor/internal/quantized_tiles.h"
#include "tensor/ops.h"
#include "tensor/small_buffer.h"

namespace tensor {
namespace {

using detail::throw_invalid;

// Puts the separator before each value but the first, so an array of 4 and 8 reads "4, 8" in an
// error message.
template <size_t N>
std::string list_text(const std::array<int, N>& values) {
  std::string text;
  for (size_t i = 0; i < N; ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text;
}

// Compares the 64-bit arguments with the accepted values before anything narrows them, so a huge
// number cannot wrap into an accepted one and the later casts to int lose nothing.
void check_layout(std::string_view op, int64_t group_size, int64_t bits) {
  if (std::find(kQuantizedBits.begin(), kQuantizedBits.end(), bits) == kQuantizedBits.end()) {
    throw_invalid(
        op, "bits must be one of " + list_text(kQuantizedBits) + ", got " + std::to_string(bits));
  }
  if (std::find(kQuantizedGroupSizes.begin(), kQuantizedGroupSizes.end(), group_size) ==
      kQuantizedGroupSizes.end()) {
    throw_invalid(op, "group_size must be one of " + list_text(kQuantizedGroupSizes) + ", got " +
                          std::to_string(group_size));
  }
}

// Checks (w, scales, biases) and returns the logical [rows, cols] of the packed matrix.
std::pair<int64_t, int64_t> check_packed(std::string_view op, const Array& w, const Array& scales,
                                         const Array& biases, int64_t group_size, int64_t bits) {
  // Comes first because bits and group_size are divisors below.
  check_layout(op, group_size, bits);
  if (w.dtype() != Dtype::uint32 || w.ndim() != 2) {
    throw_invalid(op, "the packed weight must be a 2-D uint32 array, got " +
                          std::string(dtype_name(w.dtype())) + " " + format_shape(w.shape()));
  }
  if (scales.dtype() != biases.dtype() ||
      (scales.dtype() != Dtype::bfloat16 && scales.dtype() != Dtype::float32)) {
    throw_invalid(op, "scales and biases must both be bfloat16 or both float32, got " +
                          std::string(dtype_name(scales.dtype())) + " and " +
                          std::string(dtype_name(biases.dtype())));
  }
  const int64_t rows = w.shape(0);
  // Each row is a run of 32-bit words: 8 words at 4 bits hold 64 columns, and groups of 32 then
  // need 2 scales and 2 biases per row. The division rounds down, so the test below also rejects a
  // row whose bits do not divide evenly.
  const int64_t cols = w.shape(1) * 32 / bits;
  const Shape params{rows, cols / group_size};
  if ((w.shape(1) * 32) % bits != 0 || cols % group_size != 0 || scales.shape() != params ||
      biases.shape() != params) {
    throw_invalid(op, "weight " + format_shape(w.shape()) + " with " + std::to_string(bits) +
                          " bits and groups of " + std::to_string(group_size) +
                          " needs scales and biases " + format_shape(params) + ", got " +
                          format_shape(scales.shape()) + " and " + format_shape(biases.shape()));
  }
  return {rows, cols};
}

// The view borrows the arrays' memory, so they must outlive it. Scales and biases go in as untyped
// pointers, and params_bf16 tells how to read both; one flag is enough because check_packed
// requires them to share a dtype.
kernels::PackedMatrix packed_view(const Array& w, const Array& scales, const Array& biases,
                                  int64_t rows, int64_t cols, int64_t group_size, int64_t bits) {
  kernels::PackedMatrix view;
  view.weight = w.data<uint32_t>();
  view.scales = scales.raw_data();
  view.biases = biases.raw_data();
  view.params_bf16 = scales.dtype() == Dtype::bfloat16;
  view.rows = rows;
  view.cols = cols;
  view.group_size = static_cast<int>(group_size);  // checked by check_layout
  view.bits = static_cast<int>(bits);
  return view;
}

// The tiles are stored as plain uint32 words that do not record the dtype of the scales and
// biases, so the caller passes it in. Like packed_view, this borrows the memory.
kernels::TiledMatrix tiled_view(const Array& tiles, Dtype params, int64_t rows, int64_t cols,
                                int64_t group_size, int64_t bits) {
  kernels::TiledMatrix view;
  view.tiles = reinterpret_cast<const uint8_t*>(tiles.data<uint32_t>());
  view.params_bf16 = params == Dtype::bfloat16;
  view.rows = rows;
  view.cols = cols;
  view.group_size = static_cast<int>(group_size);  // checked by check_layout
  view.bits = static_cast<int>(bits);
  return view;
}

// The row tiles of a matrix of `rows` rows.
int64_t row_tiles_of(int64_t rows) { return (rows + kernels::kTileRows - 1) / kernels::kTileRows; }

// QuantizedMatrix::changes(), counted on any thread.
std::atomic<uint64_t> matrix_changes{0};

void count_change() { matrix_changes.fetch_add(1); }

// Product of all but the last dimension.
int64_t leading_size(const Array& a) {
  // A 1-D array gives the empty product 1, so a vector counts as one row. [2, 3, 64] gives 6 rows,
  // and a leading axis of length 0 gives none.
  int64_t n = 1;
  for (int i = 0; i + 1 < a.ndim(); ++i) n *= a.shape(i);
  return n;
}

// A float value rounded to dtype and back.
float round_to(Dtype dtype, float value) {
  // The lambda is compiled for each dtype the dispatch covers; the constexpr test keeps the
  // conversion to floating types, and other dtypes hand the value back unchanged.
  return dispatch_dtype(dtype, [&](auto tag) {
    using T = decltype(tag);
    if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, bfloat16_t> ||
                  std::is_same_v<T, float16_t>) {
      return static_cast<float>(convert_element<T>(value));
    } else {
      return value;
    }
  });
}

// Checks that x [..., k] can multiply a packed matrix of k inputs (weight shape w, `bits`
// bits, transposed or not).
void check_input(const Array& x, int64_t k, const Shape& w, int64_t bits, bool transpose) {
  // The name is fixed, so errors from QuantizedMatrix products also read "quantized_matmul". The
  // rank is tested before shape(-1) is read, which needs at least one axis.
  constexpr std::string_view op = "quantized_matmul";
  detail::require_floating(op, x);
  if (x.ndim() < 1 || x.shape(-1) != k) {
    throw_invalid(op, "x " + format_shape(x.shape()) + " does not match the weight " +
                          format_shape(w) + " (" + std::to_string(bits) + " bits, " +
                          (transpose ? "transposed" : "not transposed") +
                          "): its last axis must be " + std::to_string(k));
  }
}

// An array for x [..., k] with the last axis replaced by n, of dtype.
Array output_for(const Array& x, int64_t n, Dtype dtype) {
  // Needs x to have at least one axis, since back() of an empty shape is undefined; callers run
  // check_input first.
  Shape out_shape = x.shape();
  out_shape.back() = n;
  return Array(out_shape, dtype);
}

// The product of x [..., k] with a packed matrix of k inputs and n outputs (weight w with
// `bits` bits, transposed or not): checks x, then kernel(x as float32, rows of x, out)
// fills the result [..., n], returned in x's dtype.
template <class Kernel>
Array packed_product(const Array& x, int64_t k, int64_t n, const Shape& w, int64_t bits,
                     bool transpose, Kernel&& kernel) {
  // The kernel gets bare pointers and a row count, so this is where the row length k is
  // established.
  check_input(x, k, w, bits, transpose);
  const Array xf = astype(x, Dtype::float32);
  Array out = output_for(x, n, Dtype::float32);
  kernel(xf.data<float>(), leading_size(x), out.data<float>());
  return astype(out, x.dtype());
}

// 0, 1, ..., count - 1.
std::vector<int64_t> all_rows(int64_t count) {
  std::vector<int64_t> rows(static_cast<size_t>(count));
  std::iota(rows.begin(), rows.end(), int64_t{0});
  return rows;
}

}  // namespace

// Each group is stored as q = round((x - bias) / scale), with its minimum as bias and its range
// divided by the highest code as scale. At 4 bits, a group from -1 to 2 has bias -1 and scale 3 /
// 15 = 0.2; the value 0.4 becomes code 7, which decodes to 7 * 0.2 - 1 = 0.4.
std::tuple<Array, Array, Array> quantize(const Array& w, int64_t group_size, int64_t bits) {
  constexpr std::string_view op = "quantize";
  check_layout(op, group_size, bits);
  detail::require_floating(op, w);
  if (w.ndim() < 1 || w.shape(-1) % group_size != 0) {
    throw_invalid(op, "the last axis of " + format_shape(w.shape()) +
                          " must be a multiple of the group size " + std::to_string(group_size));
  }
  const int64_t cols = w.shape(-1);
  const int64_t rows = leading_size(w);
  const int64_t groups = cols / group_size;
  Shape packed_shape = w.shape(), params_shape = w.shape();
  // Size in 32-bit words: 64 columns at 4 bits take 256 bits, or 8 words.
  packed_shape.back() = cols * bits / 32;
  params_shape.back() = groups;
  Array packed = zeros(packed_shape, Dtype::uint32);
  Array scales(params_shape, w.dtype()), biases(params_shape, w.dtype());
  const Array values = astype(w, Dtype::float32);
  const float* src = values.data<float>();
  // Must precede the packing: a NaN has no place in the order minmax_element relies on, and it
  // would pass through clamp into a cast to integer, which is undefined. An infinity would make
  // the group's scale infinite.
  for (int64_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(src[i])) {
      throw_invalid(op, "the matrix " + format_shape(w.shape()) + " holds a non-finite value");
    }
  }
  // Float copies of the parameters, one slot per group at r * groups + g, so threads working on
  // different rows write different slots.
  std::vector<float> scale_values(rows * groups), bias_values(rows * groups);
  // The highest code, which is also the number of steps between a group's minimum and maximum: 15
  // at 4 bits.
  const float levels = static_cast<float>((1 << bits) - 1);
  auto* out = reinterpret_cast<uint8_t*>(packed.data<uint32_t>());
  const int64_t row_bytes = cols * bits / 8;
  // Pieces are whole rows, and row r has its own bytes from r * row_bytes on, so the threads need
  // no locking.
  parallel_for(rows, cols, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      for (int64_t g = 0; g < groups; ++g) {
        const float* x = src + r * cols + g * group_size;
        const auto [lo, hi] = std::minmax_element(x, x + group_size);
        // Scale and bias are rounded to the stored dtype before the codes are computed, so the
        // codes fit the parameters a reader will see. The floor of 1e-7 avoids dividing by zero in
        // a constant group: eight-fold or longer runs of 3 get code 0 and bias 3, and decode to 3.
        const float scale = round_to(w.dtype(), std::max((*hi - *lo) / levels, 1e-7f));
        const float bias = round_to(w.dtype(), *lo);
        scale_values[r * groups + g] = scale;
        bias_values[r * groups + g] = bias;
        for (int64_t i = 0; i < group_size; ++i) {
          // The clamp is needed because of that rounding: a bias rounded up makes the lowest
          // quotient negative, and a scale rounded down can push the highest past levels. Under
          // the default rounding mode, nearbyint takes ties to the even code, so 6.5 gives 6 and
          // 7.5 gives 8.
          const float q = std::clamp(std::nearbyint((x[i] - bias) / scale), 0.0f, levels);
          kernels::pack_value(out + r * row_bytes, g * group_size + i, static_cast<int>(bits),
                              static_cast<uint32_t>(q));
        }
      }
    }
  });
  // The values were already rounded by round_to, so converting them to w's dtype does not move
  // them away from what the codes were computed with.
  const Array scales_f = array(scale_values, params_shape);
  const Array biases_f = array(bias_values, params_shape);
  return {packed, astype(scales_f, w.dtype()), astype(biases_f, w.dtype())};
}

// Computes q * scale + bias in float32 and converts once at the end, so the result has the dtype
// of the scales.
Array dequantize(const Array& w, const Array& scales, const Array& biases, int64_t group_size,
                 int64_t bits) {
  const auto shape = check_packed("dequantize", w, scales, biases, group_size, bits);
  const int64_t rows = shape.first, cols = shape.second;  // plain names: lambdas capture them
  const kernels::PackedMatrix m = packed_view(w, scales, biases, rows, cols, group_size, bits);
  Array out({rows, cols}, Dtype::float32);
  float* dst = out.data<float>();
  const auto* bytes = reinterpret_cast<const uint8_t*>(m.weight);
  const int64_t row_bytes = cols * bits / 8, groups = cols / group_size;
  parallel_for(rows, cols, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      for (int64_t c = 0; c < cols; ++c) {
        // Groups are numbered through the whole matrix, row after row: with 128 columns in groups
        // of 64, row 2 and column 70 fall in group 2 * 2 + 1 = 5.
        const int64_t g = r * groups + c / group_size;
        dst[r * cols + c] =
            kernels::param_at(m.scales, m.params_bf16, g) *
                static_cast<float>(kernels::unpack_value(bytes + r * row_bytes, c, m.bits)) +
            kernels::param_at(m.biases, m.params_bf16, g);
      }
    }
  });
  return astype(out, scales.dtype());
}

Array quantized_matmul(const Array& x, const Array& w, const Array& scales, const Array& biases,
                       bool transpose, int64_t group_size, int64_t bits) {
  const auto [rows, cols] = check_packed("quantized_matmul", w, scales, biases, group_size, bits);
  const kernels::PackedMatrix view = packed_view(w, scales, biases, rows, cols, group_size, bits);
  // Transposed, x supplies one value per column and gets one per row; otherwise the reverse. A 512
  // x 64 matrix takes [..., 64] to [..., 512] when transposed and [..., 512] to [..., 64] when
  // not.
  return packed_product(x, transpose ? cols : rows, transpose ? rows : cols, w.shape(), bits,
                        transpose, [&](const float* xf, int64_t m, float* out) {
                          kernels::quantized_matmul(xf, m, view, transpose, out);
                        });
}

QuantizedMatrix::QuantizedMatrix(const Array& w, const Array& scales, const Array& biases,
                                 int64_t group_size, int64_t bits)
    : group_size_(group_size), bits_(bits), params_dtype_(scales.dtype()) {
  std::tie(rows_, cols_) = check_packed("QuantizedMatrix", w, scales, biases, group_size, bits);
  // Empty matrices stay in the packed form, so a tiled matrix has at least one row tile and
  // tile_bytes_from can divide by the tile count.
  tiled_ = kernels::tiles_supported(bits) && rows_ > 0 && cols_ > 0;
  if (!tiled_) {
    weight_ = w;
    scales_ = scales;
    biases_ = biases;
    return;
  }
  const kernels::PackedMatrix view = packed_view(w, scales, biases, rows_, cols_, group_size, bits);
  // Kept with the model's other matrices in shared huge pages (internal/allocator.h).
  const int64_t bytes = kernels::tiled_bytes(view);
  const std::shared_ptr<void> storage = detail::allocate_lasting_buffer(static_cast<size_t>(bytes));
  // The array counts 32-bit words, hence bytes / 4, and is given the shared pointer along with the
  // address. The three source arrays are not kept on this path, so the tiles become the matrix's
  // only copy of its values.
  tiles_ = Array({bytes / 4}, Dtype::uint32, storage, storage.get());
  kernels::pack_tiles(view, reinterpret_cast<uint8_t*>(tiles_.data<uint32_t>()));
}

// Multiplies by the transposed matrix on both paths: x [..., cols] gives [..., rows].
Array QuantizedMatrix::matmul(const Array& x) const {
  if (!tiled_) return quantized_matmul(x, weight_, scales_, biases_, true, group_size_, bits_);
  return tiled_products(x, {this})[0];
}

kernels::TiledMatrix QuantizedMatrix::tile_view() const {
  return tiled_view(tiles_, params_dtype_, rows_, cols_, group_size_, bits_);
}

// REQUIRES: ms is not empty, and its matrices are tiled with the same columns, bits, group size
// and parameter dtype. Only the first is checked against x; matmul passes a single tiled matrix,
// and matmul_many asks tiled_alike first.
std::vector<Array> QuantizedMatrix::tiled_products(const Array& x,
                                                   const std::vector<const QuantizedMatrix*>& ms) {
  const QuantizedMatrix& first = *ms[0];
  // A tiled matrix has no packed weight array, so the shape for the error message is worked out
  // from the rows, columns and bits.
  check_input(x, first.cols_, {first.rows_, first.cols_ * first.bits_ / 32}, first.bits_, true);
  // bfloat16 and float32 rows are read and written as they are; others go through float32.
  const bool bf16 = x.dtype() == Dtype::bfloat16;
  const Dtype io = bf16 ? Dtype::bfloat16 : Dtype::float32;
  const Array xin = astype(x, io);
  std::vector<kernels::TiledMatrix> views;
  std::vector<Array> out;
  std::vector<void*> outs;
  for (const QuantizedMatrix* m : ms) {
    views.push_back(m->tile_view());
    out.push_back(output_for(x, m->rows_, io));
    outs.push_back(out.back().raw_data());
  }
  const int64_t rows = leading_size(x);
  // A leading axis of length 0 leaves nothing to compute; the empty outputs still get their shapes
  // and dtype.
  if (rows > 0) {
    kernels::tiled_matmul_many(xin.raw_data(), bf16, rows, views.data(), outs.data(), ms.size());
  }
  for (Array& a : out) a = astype(a, x.dtype());
  return out;
}

// The count covers the whole process: a new value says that something changed, not which matrix.
// Equal readings mean that none of the counted ChangeNote operations below ran in between.
uint64_t QuantizedMatrix::changes() { return matrix_changes.load(); }

QuantizedMatrix::ChangeNote::ChangeNote(ChangeNote&&) noexcept { count_change(); }

// Nothing is copied from the operand, since only the event matters. Assigning an object to itself
// counts too, so the number can rise without any change in content.
auto QuantizedMatrix::ChangeNote::operator=(const ChangeNote&) -> ChangeNote& {
  count_change();
  return *this;
}

auto QuantizedMatrix::ChangeNote::operator=(ChangeNote&&) noexcept -> ChangeNote& {
  count_change();
  return *this;
}

// Counting destruction lets a holder of a matrix's address notice when that matrix is gone, even
// if another is later built at the same address.
QuantizedMatrix::ChangeNote::~ChangeNote() { count_change(); }

// An empty list gives false, which also keeps tiled_products from reading ms[0] of nothing. Row
// counts are left out of the comparison: matrices of different heights can share a call, each with
// its own output.
bool QuantizedMatrix::tiled_alike(const std::vector<const QuantizedMatrix*>& ms) {
  return !ms.empty() && std::all_of(ms.begin(), ms.end(), [&](const QuantizedMatrix* m) {
    return m->tiled_ && m->cols_ == ms[0]->cols_ && m->bits_ == ms[0]->bits_ &&
           m->group_size_ == ms[0]->group_size_ && m->params_dtype_ == ms[0]->params_dtype_;
  });
}

// Rounds up per matrix, because no tile spans two of them. With tiles of 16 rows, for example, two
// matrices of 20 rows make 2 + 2 = 4 tiles, not the 3 that 40 rows together would.
int64_t QuantizedMatrix::row_tiles(const std::vector<const QuantizedMatrix*>& ms) {
  int64_t tiles = 0;
  for (const QuantizedMatrix* m : ms) tiles += row_tiles_of(m->rows_);
  return tiles;
}

// Tiles are numbered through the list in order, as row_tiles counts them. With matrices of 4 and 3
// tiles, tile 5 is tile 1 of the second, and the span covers that matrix's last two tiles. It
// stops at the end of the matrix because the next one has its own buffer; a number past the last
// tile gives an empty span.
std::span<const uint8_t> QuantizedMatrix::tile_bytes_from(
    const std::vector<const QuantizedMatrix*>& ms, int64_t tile) {
  for (const QuantizedMatrix* m : ms) {
    const int64_t tiles = row_tiles_of(m->rows_);
    if (tile < tiles) {
      // Relies on all tiles of a matrix taking the same number of bytes, including a last one with
      // fewer rows.
      const auto bytes = static_cast<size_t>(m->tiles_.nbytes() / tiles);
      return {static_cast<const uint8_t*>(m->tiles_.raw_data()) + tile * bytes,
              (tiles - tile) * bytes};
    }
    tile -= tiles;
  }
  return {};
}

// Computes only the pieces that `tiles` hands out, so several threads can share one product, each
// with its own Ranges. Nothing is checked or converted here: x must already be bfloat16 or
// float32, outs must hold one array per matrix made beforehand, and the matrices must meet
// tiled_alike. The view and pointer lists stay inline for up to eight matrices.
void QuantizedMatrix::matmul_part(const Array& x, const std::vector<const QuantizedMatrix*>& ms,
                                  std::vector<Array>& outs, Ranges& tiles) {
  detail::SmallBuffer<kernels::TiledMatrix, 8> views(ms.size());
  detail::SmallBuffer<void*, 8> out(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    views[i] = ms[i]->tile_view();
    out[i] = outs[i].raw_data();
  }
  kernels::tiled_matmul_part(x.raw_data(), x.dtype() == Dtype::bfloat16, leading_size(x),
                             views.data(), out.data(), ms.size(), tiles);
}

std::vector<Array> QuantizedMatrix::matmul_many(const Array& x,
                                                const std::vector<const QuantizedMatrix*>& ms) {
  // Matrices of one layout go through a single kernel call; a mixed list is multiplied one by one.
  // Results keep the order of ms either way, and an empty list gives an empty result.
  if (tiled_alike(ms)) return tiled_products(x, ms);
  std::vector<Array> out;
  for (const QuantizedMatrix* m : ms) out.push_back(m->matmul(x));
  return out;
}

Array QuantizedMatrix::dequantize() const {
  if (!tiled_) return tensor::dequantize(weight_, scales_, biases_, group_size_, bits_);
  return dequantize_tiles(all_rows(rows_));
}

// An untiled matrix returns the arrays it holds, while a tiled one builds new ones at each call,
// which costs time and memory for the whole matrix.
std::tuple<Array, Array, Array> QuantizedMatrix::packed() const {
  if (!tiled_) return {weight_, scales_, biases_};
  return unpack_tiles(all_rows(rows_));
}

size_t QuantizedMatrix::nbytes() const {
  return tiled_ ? tiles_.nbytes() : weight_.nbytes() + scales_.nbytes() + biases_.nbytes();
}

Array QuantizedMatrix::dequantize_rows(const Array& indices) const {
  const std::vector<int64_t> rows =
      detail::checked_indices("dequantize_rows", indices, rows_, {rows_, cols_});
  // The result has the shape of the indices plus a column axis: indices [2, 3] into a matrix of 64
  // columns give [2, 3, 64].
  Shape shape = indices.shape();
  shape.push_back(cols_);
  if (tiled_) return reshape(dequantize_tiles(rows), shape);
  // Flattened so that take yields 2-D arrays, which check_packed demands; the final reshape
  // restores the axes of the indices.
  const Array flat = reshape(indices, {-1});
  return reshape(tensor::dequantize(take(weight_, flat, 0), take(scales_, flat, 0),
                                    take(biases_, flat, 0), group_size_, bits_),
                 shape);
}

// Only for a tiled matrix. The row numbers are not checked here: callers pass either all_rows or
// the output of checked_indices.
std::tuple<Array, Array, Array> QuantizedMatrix::unpack_tiles(
    const std::vector<int64_t>& rows) const {
  const auto count = static_cast<int64_t>(rows.size());
  Array weight({count, cols_ * bits_ / 32}, Dtype::uint32);
  Array scales({count, cols_ / group_size_}, params_dtype_);
  Array biases({count, cols_ / group_size_}, params_dtype_);
  kernels::unpack_rows(tiled_view(tiles_, params_dtype_, rows_, cols_, group_size_, bits_),
                       rows.data(), count, weight.data<uint32_t>(), scales.raw_data(),
                       biases.raw_data());
  return {weight, scales, biases};
}

// Decodes through the packed form rather than straight from the tiles, so tiled and untiled
// matrices use the same arithmetic. The result is 2-D, one row per entry of rows, in the dtype of
// the parameters.
Array QuantizedMatrix::dequantize_tiles(const std::vector<int64_t>& rows) const {
  const auto [weight, scales, biases] = unpack_tiles(rows);
  return tensor::dequantize(weight, scales, biases, group_size_, bits_);
}

}  // namespace tensor
