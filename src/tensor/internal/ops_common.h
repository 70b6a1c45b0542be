// Helpers shared by the operation files: argument checks that throw the operations'
// std::invalid_argument messages, the float32 compute type of each element type, and
// strided/broadcast element walks. Internal to the tensor library.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tensor/array.h"
#include "tensor/parallel.h"

namespace tensor::detail {

[[noreturn]] void throw_invalid(std::string_view op, const std::string& message);

// Axis in [0, ndim) for an axis in [-ndim, ndim); throws "[op] axis ... out of range".
int normalize_axis(std::string_view op, int axis, int ndim, const Shape& shape);

// Throws unless dtype is a float type.
void require_floating(std::string_view op, const Array& a);

// The int32 or uint32 indices into an axis of dim entries (of an array of `shape`), as
// int64 in [0, dim): negative ones count from the end. Throws std::invalid_argument for
// another dtype and std::out_of_range naming an index outside the axis.
std::vector<int64_t> checked_indices(std::string_view op, const Array& indices, int64_t dim,
                                     const Shape& shape);

// Row-major strides (in elements) of shape.
std::vector<int64_t> row_major_strides(const Shape& shape);

// Strides (in elements) that read a, of shape a_shape, as if broadcast to out_shape
// (0 along broadcast axes). REQUIRES: a_shape broadcasts to out_shape.
std::vector<int64_t> broadcast_strides(const Shape& a_shape, const Shape& out_shape);

// Computation type of element type T: float for the float types, T otherwise.
template <class T>
using compute_t =
    std::conditional_t<std::is_same_v<T, bfloat16_t> || std::is_same_v<T, float16_t>, float, T>;

// Walks an output of shape out_shape in row-major order with K inputs read at the
// given element strides; calls row(out_index, offsets, count, steps) for runs along the
// last axis, where offsets[k] is input k's element offset at out_index and steps[k]
// its stride along the run. Adjacent axes that all inputs read contiguously are merged
// first, so element-wise operations on same-shape arrays become one long run.
template <size_t K, class Row>
void strided_walk(const Shape& out_shape, std::array<std::vector<int64_t>, K> strides,
                  std::array<int64_t, K> base, Row&& row) {
  // Merge axes so the runs are as long as possible.
  Shape shape;
  std::array<std::vector<int64_t>, K> merged;
  for (size_t axis = 0; axis < out_shape.size(); ++axis) {
    if (out_shape[axis] == 1) continue;
    bool mergeable = !shape.empty();
    for (size_t k = 0; k < K && mergeable; ++k) {
      mergeable = merged[k].back() == strides[k][axis] * out_shape[axis];
    }
    if (mergeable) {
      shape.back() *= out_shape[axis];
      for (size_t k = 0; k < K; ++k) merged[k].back() = strides[k][axis];
    } else {
      shape.push_back(out_shape[axis]);
      for (size_t k = 0; k < K; ++k) merged[k].push_back(strides[k][axis]);
    }
  }
  int64_t total = 1;
  for (int64_t d : out_shape) total *= d;
  if (total == 0) return;
  if (shape.empty()) {
    std::array<int64_t, K> steps{};
    row(int64_t{0}, base, int64_t{1}, steps);
    return;
  }
  const int ndim = static_cast<int>(shape.size());
  const int64_t run = shape.back();
  // Split long runs into blocks so that a single huge run still runs in parallel.
  constexpr int64_t kBlock = 1 << 14;
  const int64_t blocks_per_run = (run + kBlock - 1) / kBlock;
  const int64_t rows = total / run;
  std::array<int64_t, K> steps;
  for (size_t k = 0; k < K; ++k) steps[k] = merged[k].back();
  parallel_for(rows * blocks_per_run, std::min(run, kBlock), [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      const int64_t r = item / blocks_per_run;
      const int64_t first = (item % blocks_per_run) * kBlock;
      const int64_t count = std::min(kBlock, run - first);
      std::array<int64_t, K> offsets = base;
      int64_t rest = r;
      for (int axis = ndim - 2; axis >= 0; --axis) {
        const int64_t index = rest % shape[axis];
        rest /= shape[axis];
        for (size_t k = 0; k < K; ++k) offsets[k] += index * merged[k][axis];
      }
      for (size_t k = 0; k < K; ++k) offsets[k] += first * steps[k];
      row(r * run + first, offsets, count, steps);
    }
  });
}

// Copies the elements of src read at the given strides and base offset (in elements)
// into a new contiguous array of out_shape. The basis of transpose, slice and
// broadcast_to.
Array strided_copy(const Array& src, const Shape& out_shape, const std::vector<int64_t>& strides,
                   int64_t base);

}  // namespace tensor::detail
