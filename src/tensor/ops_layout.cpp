// Shape and layout operations: views of the same buffer (reshape and its relatives) and
// copies that move elements (transpose, slice, concatenate, take, astype).
#include <algorithm>
#include <cstring>
#include <numeric>

#include "tensor/internal/activation_kernels.h"
#include "tensor/internal/ops_common.h"
#include "tensor/ops.h"

namespace tensor {

using detail::normalize_axis;
using detail::throw_invalid;

namespace {

// a's buffer seen with another shape of the same element count.
Array view(const Array& a, Shape shape) {
  // Passing a.owner() on makes the view share ownership, so the buffer outlives a if the view
  // does. Nothing here compares the element counts: each caller has to supply a shape with as many
  // elements as a.
  return Array(std::move(shape), a.dtype(), a.owner(), const_cast<void*>(a.raw_data()));
}

// dst[0, n) = kernel(src[0, n)), the elements shared out among the threads.
template <class In, class Out>
void convert_in_parallel(const In* src, int64_t n, Out* dst,
                         void (*kernel)(const In*, size_t, Out*)) {
  // Each thread's kernel call covers its own range, at the same offset in src and dst, so the
  // kernels themselves need no knowledge of threads.
  parallel_for(n, 1, [&](int64_t begin, int64_t end) {
    kernel(src + begin, static_cast<size_t>(end - begin), dst + begin);
  });
}

}  // namespace

Array reshape(const Array& a, Shape shape) {
  const auto minus_ones = std::count(shape.begin(), shape.end(), int64_t{-1});
  if (minus_ones > 1) throw_invalid("reshape", "more than one -1 in " + format_shape(shape));
  const auto inferred = std::find(shape.begin(), shape.end(), int64_t{-1}) - shape.begin();
  Shape known_dims = shape;
  // The -1 is replaced by 1 so that shape_size yields the product of the known dimensions. Any
  // other negative dimension is left in place for shape_size to reject.
  if (minus_ones == 1) known_dims[inferred] = 1;
  int64_t known = 0;
  try {
    known = shape_size(known_dims);
  } catch (const std::invalid_argument&) {
    throw_invalid("reshape", "invalid target shape " + format_shape(shape));
  }
  if (minus_ones == 1) {
    // A known product of 0, as in {0, -1}, would fit any inferred size, and testing it first also
    // keeps the remainder from dividing by zero. For 12 elements, {3, -1} has known = 3 and infers
    // 4, while {5, -1} throws.
    if (known == 0 || a.size() % known != 0) {
      throw_invalid("reshape", "cannot infer the -1 of " + format_shape(shape) +
                                   " for an array of shape " + format_shape(a.shape()));
    }
    shape[inferred] = a.size() / known;
  } else if (known != a.size()) {
    throw_invalid("reshape", "cannot reshape an array of shape " + format_shape(a.shape()) +
                                 " to " + format_shape(shape));
  }
  return view(a, std::move(shape));
}

Array flatten(const Array& a) { return view(a, {a.size()}); }

Array transpose(const Array& a) {
  Axes axes(a.ndim());
  // Filling from the back gives the reversed order, {2, 1, 0} for three axes.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes);
}

Array transpose(const Array& a, const Axes& axes) {
  const int n = a.ndim();
  if (static_cast<int>(axes.size()) != n) {
    throw_invalid("transpose",
                  std::to_string(axes.size()) + " axes given for shape " + format_shape(a.shape()));
  }
  // Result axis i walks the source with the stride of the axis it came from. For shape [2, 3] the
  // source strides are {3, 1}; reversed axes give shape [3, 2] with strides {1, 3}, which
  // strided_copy then reads into a dense array.
  const std::vector<int64_t> own = detail::row_major_strides(a.shape());
  std::vector<bool> seen(n, false);
  Shape shape(n);
  std::vector<int64_t> strides(n);
  std::vector<int> kept;  // the source axes longer than one, in the result's order
  for (int i = 0; i < n; ++i) {
    const int axis = normalize_axis("transpose", axes[i], n, a.shape());
    // Together with the length check above, refusing repeats proves that axes is a full
    // permutation, so the result has exactly a's elements.
    if (seen[axis]) throw_invalid("transpose", "axis " + std::to_string(axes[i]) + " repeats");
    seen[axis] = true;
    shape[i] = a.shape()[axis];
    strides[i] = own[axis];
    if (shape[i] != 1) kept.push_back(axis);
  }
  // When the axes longer than one keep their order, so do the elements.
  if (std::is_sorted(kept.begin(), kept.end())) return view(a, std::move(shape));
  return detail::strided_copy(a, shape, strides, 0);
}

Array swapaxes(const Array& a, int axis1, int axis2) {
  Axes axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  // Starting from the identity order, one swap gives the permutation. Naming the same axis twice
  // leaves the identity, which transpose returns as a view.
  std::swap(axes[normalize_axis("swapaxes", axis1, a.ndim(), a.shape())],
            axes[normalize_axis("swapaxes", axis2, a.ndim(), a.shape())]);
  return transpose(a, axes);
}

Array expand_dims(const Array& a, int axis) { return expand_dims(a, Axes{axis}); }

Array expand_dims(const Array& a, const Axes& axes) {
  // The axes refer to the result, so they are normalized against the final rank. Shape [3, 4] with
  // axes {0, -1} has n = 4, marks positions 0 and 3, and becomes [1, 3, 4, 1].
  const int n = a.ndim() + static_cast<int>(axes.size());
  std::vector<bool> added(n, false);
  for (int axis : axes) {
    const int at = normalize_axis("expand_dims", axis, n, a.shape());
    if (added[at]) throw_invalid("expand_dims", "axis " + std::to_string(axis) + " repeats");
    added[at] = true;
  }
  Shape shape;
  size_t next = 0;
  // next moves on only at positions that were not added, so a's dimensions fill the gaps in their
  // original order.
  for (int i = 0; i < n; ++i) shape.push_back(added[i] ? 1 : a.shape()[next++]);
  return view(a, std::move(shape));
}

Array squeeze(const Array& a) {
  Shape shape;
  for (int64_t d : a.shape()) {
    if (d != 1) shape.push_back(d);
  }
  return view(a, std::move(shape));
}

Array squeeze(const Array& a, int axis) { return squeeze(a, Axes{axis}); }

Array squeeze(const Array& a, const Axes& axes) {
  std::vector<bool> removed(a.ndim(), false);
  for (int axis : axes) {
    const int at = normalize_axis("squeeze", axis, a.ndim(), a.shape());
    if (a.shape()[at] != 1) {
      throw_invalid("squeeze", "axis " + std::to_string(axis) + " of shape " +
                                   format_shape(a.shape()) + " is not 1");
    }
    // Marking instead of erasing keeps the later axes valid, since all of them refer to a's
    // original shape. An axis given twice is harmless here, whereas expand_dims rejects it.
    removed[at] = true;
  }
  Shape shape;
  for (int i = 0; i < a.ndim(); ++i) {
    if (!removed[i]) shape.push_back(a.shape()[i]);
  }
  return view(a, std::move(shape));
}

Shape broadcast_shapes(const Shape& a, const Shape& b) {
  const size_t n = std::max(a.size(), b.size());
  Shape out(n);
  for (size_t i = 0; i < n; ++i) {
    // Shapes are aligned at their last axis and the shorter one is padded in front with 1s. {8, 1,
    // 6} with {7, 1} is read as {8, 1, 6} with {1, 7, 1} and gives {8, 7, 6}.
    const int64_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const int64_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
    if (da != db && da != 1 && db != 1) {
      throw_invalid("broadcast", "shapes " + format_shape(a) + " and " + format_shape(b) +
                                     " cannot be broadcast");
    }
    // Choosing the other side when one is 1, rather than the larger of the two, lets an empty axis
    // win: 1 with 0 gives 0.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

Array broadcast_to(const Array& a, const Shape& shape) {
  // Comparing the broadcast result with the target makes this one-directional: [1] may grow to
  // [3], but [3] to [1] broadcasts to [3], differs from the target and throws.
  if (a.ndim() > static_cast<int>(shape.size()) || broadcast_shapes(a.shape(), shape) != shape) {
    throw_invalid("broadcast_to", "cannot broadcast shape " + format_shape(a.shape()) + " to " +
                                      format_shape(shape));
  }
  if (a.shape() == shape) return a;
  return detail::strided_copy(a, shape, detail::broadcast_strides(a.shape(), shape), 0);
}

Array slice(const Array& a, const Shape& starts, const Shape& stops, const Shape& strides) {
  const int n = a.ndim();
  if (static_cast<int>(starts.size()) != n || static_cast<int>(stops.size()) != n ||
      (!strides.empty() && static_cast<int>(strides.size()) != n)) {
    throw_invalid("slice", "starts " + format_shape(starts) + ", stops " + format_shape(stops) +
                               " and strides " + format_shape(strides) +
                               " must each have one entry per axis of shape " +
                               format_shape(a.shape()));
  }
  const std::vector<int64_t> own = detail::row_major_strides(a.shape());
  Shape shape(n);
  std::vector<int64_t> steps(n);
  int64_t base = 0;
  for (int i = 0; i < n; ++i) {
    const int64_t dim = a.shape()[i];
    const int64_t step = strides.empty() ? 1 : strides[i];
    if (step < 1) {
      throw_invalid("slice", "strides must be at least 1, got " + format_shape(strides));
    }
    // With dim = 5, an index of -2 becomes 3, -9 becomes -4 and is clamped to 0, and 12 is clamped
    // to 5. Bounds out of range therefore shorten the slice and do not throw.
    auto clamp = [dim](int64_t index) {
      if (index < 0) index += dim;
      return std::clamp<int64_t>(index, 0, dim);
    };
    const int64_t start = clamp(starts[i]);
    const int64_t stop = clamp(stops[i]);
    // Rounds the element count up: start 1, stop 8, step 3 gives (8 - 1 - 1) / 3 + 1 = 3, for
    // elements 1, 4 and 7. Reversed or equal bounds give an empty axis.
    shape[i] = stop > start ? (stop - start - 1) / step + 1 : 0;
    steps[i] = own[i] * step;
    // base and steps count elements, not bytes. In shape [4, 5], starts {1, 2} give base 1 * 5 + 2
    // = 7, and a stride of 2 on axis 0 makes its step 10.
    base += start * own[i];
  }
  // A slice of every element is the array itself (a logits row of one sequence, say).
  if (shape == a.shape()) return a;
  return detail::strided_copy(a, shape, steps, base);
}

Array slice_axis(const Array& a, int axis, int64_t start, int64_t stop, int64_t step) {
  const int at = normalize_axis("slice_axis", axis, a.ndim(), a.shape());
  Shape starts(a.ndim(), 0);
  // Every other axis runs from 0 to its full size with step 1, so slice changes just the chosen
  // one and applies the index rules to start and stop.
  Shape stops = a.shape();
  Shape strides(a.ndim(), 1);
  starts[at] = start;
  stops[at] = stop;
  strides[at] = step;
  return slice(a, starts, stops, strides);
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw_invalid("concatenate", "needs at least one array");
  const Array& first = arrays[0];
  const int n = first.ndim();
  if (n == 0) throw_invalid("concatenate", "cannot join 0-d arrays");
  const int at = normalize_axis("concatenate", axis, n, first.shape());
  Dtype dtype = first.dtype();
  Shape shape = first.shape();
  // Reset to 0 because the loop adds the length of every array, the first included.
  shape[at] = 0;
  for (const Array& a : arrays) {
    bool same = a.ndim() == n;
    for (int i = 0; same && i < n; ++i) same = i == at || a.shape()[i] == first.shape()[i];
    if (!same) {
      throw_invalid("concatenate", "shapes " + format_shape(first.shape()) + " and " +
                                       format_shape(a.shape()) + " differ off axis " +
                                       std::to_string(axis));
    }
    shape[at] += a.shape()[at];
    // Differing dtypes are accepted: the result takes the type promoted over all parts, and parts
    // of another type are converted in the copy loop.
    dtype = promote_types(dtype, a.dtype());
  }
  Array out(shape, dtype);
  // The axes before the joined one form outer rows, each a contiguous stretch of bytes in every
  // part. Joining float32 [2, 3] and [2, 1] along axis 1 gives outer = 2, an output row of 16
  // bytes and part rows of 12 and 4 bytes, placed at columns 0 and 12.
  const int64_t outer = shape_size(Shape(shape.begin(), shape.begin() + at));
  const size_t out_row =
      static_cast<size_t>(out.size() / std::max<int64_t>(outer, 1)) * out.itemsize();
  size_t column = 0;
  for (const Array& part : arrays) {
    const Array a = part.dtype() == dtype ? part : astype(part, dtype);
    // The lower bound of 1 avoids a division by zero when a leading axis is empty; no bytes are
    // copied then.
    const size_t row = a.nbytes() / static_cast<size_t>(std::max<int64_t>(outer, 1));
    const auto* src = static_cast<const uint8_t*>(a.raw_data());
    auto* dst = static_cast<uint8_t*>(out.raw_data()) + column;
    parallel_for(outer, static_cast<int64_t>(row / 4 + 1), [&](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) std::memcpy(dst + r * out_row, src + r * row, row);
    });
    column += row;
  }
  return out;
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw_invalid("stack", "needs at least one array");
  // Normalized against one more than the arrays' rank, so -1 means a new last axis. The expansion
  // to size 1 also lets 0-d arrays be stacked, which concatenate alone refuses.
  const int at = normalize_axis("stack", axis, arrays[0].ndim() + 1, arrays[0].shape());
  std::vector<Array> expanded;
  expanded.reserve(arrays.size());
  for (const Array& a : arrays) {
    if (a.shape() != arrays[0].shape()) {
      throw_invalid("stack", "shapes " + format_shape(arrays[0].shape()) + " and " +
                                 format_shape(a.shape()) + " differ");
    }
    expanded.push_back(expand_dims(a, at));
  }
  return concatenate(expanded, at);
}

std::vector<Array> split(const Array& a, int num_splits, int axis) {
  const int at = normalize_axis("split", axis, a.ndim(), a.shape());
  if (num_splits < 1 || a.shape()[at] % num_splits != 0) {
    throw_invalid("split", "axis " + std::to_string(axis) + " of shape " + format_shape(a.shape()) +
                               " does not split into " + std::to_string(num_splits) +
                               " equal parts");
  }
  Shape indices;
  const int64_t part = a.shape()[at] / num_splits;
  for (int i = 1; i < num_splits; ++i) indices.push_back(i * part);
  // Only the inner boundaries are passed, as the overload below adds the end of the axis: 6
  // elements in 3 parts give {2, 4}. With one split the list is empty and the single part is a
  // itself, sharing its buffer.
  return split(a, indices, at);
}

std::vector<Array> split(const Array& a, const Shape& indices, int axis) {
  const int at = normalize_axis("split", axis, a.ndim(), a.shape());
  std::vector<Array> parts;
  int64_t start = 0;
  // One more round than there are indices produces the tail. An axis of 10 with indices {3, 7}
  // gives [0, 3), [3, 7) and [7, 10).
  for (size_t i = 0; i <= indices.size(); ++i) {
    const int64_t stop = i < indices.size() ? indices[i] : a.shape()[at];
    // Equal neighbouring indices are allowed and yield an empty part. Negative ones throw, because
    // they fall below start, so they do not count from the end as they do in slice.
    if (stop < start || stop > a.shape()[at]) {
      throw_invalid("split", "indices " + format_shape(indices) + " must increase within axis " +
                                 std::to_string(axis) + " of shape " + format_shape(a.shape()));
    }
    parts.push_back(slice_axis(a, at, start, stop));
    start = stop;
  }
  return parts;
}

Array take(const Array& a, const Array& indices, int axis) {
  const int at = normalize_axis("take", axis, a.ndim(), a.shape());
  // All indices are checked and resolved before the output is allocated, so the parallel copy
  // below can use rows as plain offsets.
  const std::vector<int64_t> rows =
      detail::checked_indices("take", indices, a.shape()[at], a.shape());
  Shape shape(a.shape().begin(), a.shape().begin() + at);
  shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
  shape.insert(shape.end(), a.shape().begin() + at + 1, a.shape().end());
  Array out(shape, a.dtype());
  const int64_t outer = shape_size(Shape(a.shape().begin(), a.shape().begin() + at));
  const size_t inner =
      static_cast<size_t>(shape_size(Shape(a.shape().begin() + at + 1, a.shape().end()))) *
      a.itemsize();
  const int64_t count = static_cast<int64_t>(rows.size());
  const auto* src = static_cast<const uint8_t*>(a.raw_data());
  auto* dst = static_cast<uint8_t*>(out.raw_data());
  // Bytes from one outer block of a to the next. For float32 [2, 5, 3] and axis 1, inner is 12
  // bytes and src_outer is 60.
  const size_t src_outer = static_cast<size_t>(a.shape()[at]) * inner;
  parallel_for(outer * count, static_cast<int64_t>(inner / 4 + 1), [&](int64_t begin, int64_t end) {
    for (int64_t item = begin; item < end; ++item) {
      // Outer blocks and indices are flattened into one range, so threads can share the work even
      // when a has a single outer block, as in an embedding lookup. With 4 indices, item 6 is
      // outer block 1, index 2. Without indices the range is empty and the division by count is
      // not reached.
      const int64_t o = item / count;
      const int64_t i = item % count;
      std::memcpy(dst + item * inner, src + o * src_outer + rows[i] * inner, inner);
    }
  });
  return out;
}

Array take(const Array& a, const Array& indices) { return take(flatten(a), indices, 0); }

Array astype(const Array& a, Dtype dtype) {
  if (a.dtype() == dtype) return a;
  Array out(a.shape(), dtype);
  // The conversions of every bfloat16 layer's inputs and outputs run as vector kernels.
  if (a.dtype() == Dtype::bfloat16 && dtype == Dtype::float32) {
    convert_in_parallel(static_cast<const uint16_t*>(a.raw_data()), a.size(), out.data<float>(),
                        kernels::widen_bf16);
    return out;
  }
  if (a.dtype() == Dtype::float32 && dtype == Dtype::bfloat16) {
    convert_in_parallel(a.data<float>(), a.size(), static_cast<uint16_t*>(out.raw_data()),
                        kernels::round_to_bf16);
    return out;
  }
  // The remaining pairs are resolved by two nested dispatches, one for the source type and one for
  // the target, so the inner loop is compiled with both types fixed.
  dispatch_dtype(a.dtype(), [&](auto in_tag) {
    using In = decltype(in_tag);
    dispatch_dtype(dtype, [&](auto out_tag) {
      using Out = decltype(out_tag);
      const In* src = static_cast<const In*>(a.raw_data());
      Out* dst = static_cast<Out*>(out.raw_data());
      parallel_for(a.size(), 1, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) dst[i] = convert_element<Out>(src[i]);
      });
    });
  });
  return out;
}

Array copy(const Array& a) {
  Array out(a.shape(), a.dtype());
  // A zero-byte array takes no buffer, and memcpy requires valid pointers even for a length of 0.
  if (a.nbytes() > 0) std::memcpy(out.raw_data(), a.raw_data(), a.nbytes());
  return out;
}

Array contiguous(const Array& a) { return a; }

}  // namespace tensor
