/*
 * Checks operation arguments and turns shapes into strides, the element steps that let one copy
 * loop serve many layouts. The checks throw with the operation's name in brackets, or let a
 * normalised value through. Strides like those broadcast_strides returns drive strided_copy, which
 * picks a word type by element size and leaves the walk over the output to strided_walk.
 */
#include "tensor/internal/ops_common.h"

#include <cstring>

namespace tensor::detail {

void throw_invalid(std::string_view op, const std::string& message) {
  throw std::invalid_argument("[" + std::string(op) + "] " + message);
}

int normalize_axis(std::string_view op, int axis, int ndim, const Shape& shape) {
  // With ndim 3, axis -1 becomes 2; with ndim 0 the range is empty and every axis throws.
  if (axis < -ndim || axis >= ndim) {
    throw_invalid(
        op, "axis " + std::to_string(axis) + " is out of range for shape " + format_shape(shape));
  }
  return axis < 0 ? axis + ndim : axis;
}

void require_floating(std::string_view op, const Array& a) {
  if (!is_floating_point(a.dtype())) {
    throw_invalid(op, "needs a float array, got " + std::string(dtype_name(a.dtype())) +
                          " of shape " + format_shape(a.shape()));
  }
}

std::vector<int64_t> checked_indices(std::string_view op, const Array& indices, int64_t dim,
                                     const Shape& shape) {
  if (indices.dtype() != Dtype::int32 && indices.dtype() != Dtype::uint32) {
    throw_invalid(
        op, "indices must be int32 or uint32, got " + std::string(dtype_name(indices.dtype())));
  }
  std::vector<int64_t> out = indices.to_vector<int64_t>();
  for (int64_t& index : out) {
    // Kept so that the message names the index as passed, not after dim was added.
    const int64_t original = index;
    // For dim 4, -1 becomes 3, while -5 becomes -1 and is still rejected below.
    if (index < 0) index += dim;
    if (index < 0 || index >= dim) {
      throw std::out_of_range("[" + std::string(op) + "] index " + std::to_string(original) +
                              " is out of range for an axis of " + std::to_string(dim) +
                              " in shape " + format_shape(shape));
    }
  }
  return out;
}

std::vector<int64_t> row_major_strides(const Shape& shape) {
  std::vector<int64_t> strides(shape.size());
  int64_t stride = 1;
  // Testing before the decrement ends the unsigned loop at 0 and skips rank 0. Shape {2, 3, 4}
  // gives {12, 4, 1}.
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  return strides;
}

std::vector<int64_t> broadcast_strides(const Shape& a_shape, const Shape& out_shape) {
  const std::vector<int64_t> own = row_major_strides(a_shape);
  std::vector<int64_t> strides(out_shape.size(), 0);
  // Shapes line up at their last axes: {3, 1} read as {2, 3, 4} gets strides {0, 1, 0}.
  const size_t lead = out_shape.size() - a_shape.size();
  for (size_t i = 0; i < a_shape.size(); ++i) {
    strides[lead + i] = a_shape[i] == 1 ? 0 : own[i];
  }
  return strides;
}

namespace {

// Moves elements as raw bits, without conversion. Blocks may run in parallel because each writes
// its own range of dst.
template <class Word>
void copy_runs(const Array& src, Array& out, const std::vector<int64_t>& strides, int64_t base) {
  const Word* in = static_cast<const Word*>(src.raw_data());
  Word* dst = static_cast<Word*>(out.raw_data());
  strided_walk<1>(
      out.shape(), {strides}, {base},
      [&](int64_t at, std::array<int64_t, 1> offset, int64_t count, std::array<int64_t, 1> step) {
        const Word* from = in + offset[0];
        if (step[0] == 1) {
          std::memcpy(dst + at, from, static_cast<size_t>(count) * sizeof(Word));
        } else {
          // Step 0 repeats one element along a broadcast axis.
          for (int64_t i = 0; i < count; ++i) dst[at + i] = from[i * step[0]];
        }
      });
}

}  // namespace

Array strided_copy(const Array& src, const Shape& out_shape, const std::vector<int64_t>& strides,
                   int64_t base) {
  Array out(out_shape, src.dtype());
  switch (src.itemsize()) {
    case 1:
      copy_runs<uint8_t>(src, out, strides, base);
      break;
    case 2:
      copy_runs<uint16_t>(src, out, strides, base);
      break;
    // Sizes other than 1 and 2 are copied as 4-byte words, so another width needs its own case.
    default:
      copy_runs<uint32_t>(src, out, strides, base);
      break;
  }
  return out;
}

}  // namespace tensor::detail
