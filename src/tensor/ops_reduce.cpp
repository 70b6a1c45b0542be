// Reductions over one axis (sum, mean, max, min, argmax, nanargmax) and softmax. An array is seen
// as [outer, n, inner] around the reduced axis; each output element folds n inputs.
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "tensor/internal/ops_common.h"
#include "tensor/internal/search_kernels.h"
#include "tensor/internal/vector_math.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"

namespace tensor {

using detail::compute_t;
using detail::throw_invalid;

namespace {

struct AxisView {
  int64_t outer = 1;
  int64_t n = 1;
  int64_t inner = 1;
  Shape out_shape;  // with or without the reduced axis, as asked
};

AxisView axis_view(std::string_view name, const Array& a, int axis, bool keepdims) {
  const int at = detail::normalize_axis(name, axis, a.ndim(), a.shape());
  AxisView v;
  for (int i = 0; i < a.ndim(); ++i) {
    const int64_t d = a.shape()[i];
    if (i < at) v.outer *= d;
    if (i > at) v.inner *= d;
    if (i == at) {
      v.n = d;
      if (keepdims) v.out_shape.push_back(1);
    } else {
      v.out_shape.push_back(d);
    }
  }
  return v;
}

// a holds T elements. out[o, j] = finish(fold of step(acc, a[o, k, j], k) over k from init), in
// out_dtype.
template <class T, class Acc, class Step, class Finish>
Array reduce(std::string_view name, const Array& a, int axis, bool keepdims, Dtype out_dtype,
             Acc init, Step step, Finish finish) {
  const AxisView v = axis_view(name, a, axis, keepdims);
  Array out(v.out_shape, out_dtype);
  dispatch_dtype(out_dtype, [&](auto out_tag) {
    using O = decltype(out_tag);
    const T* src = static_cast<const T*>(a.raw_data());
    O* dst = static_cast<O*>(out.raw_data());
    parallel_for(v.outer, v.n * v.inner, [&](int64_t begin, int64_t end) {
      std::vector<Acc> acc(static_cast<size_t>(v.inner));
      for (int64_t o = begin; o < end; ++o) {
        std::fill(acc.begin(), acc.end(), init);
        const T* block = src + o * v.n * v.inner;
        for (int64_t k = 0; k < v.n; ++k) {
          const T* row = block + k * v.inner;
          for (int64_t j = 0; j < v.inner; ++j) acc[j] = step(acc[j], row[j], k);
        }
        for (int64_t j = 0; j < v.inner; ++j)
          dst[o * v.inner + j] = convert_element<O>(finish(acc[j]));
      }
    });
  });
  return out;
}

void require_nonempty_axis(std::string_view name, const Array& a, int axis) {
  const int at = detail::normalize_axis(name, axis, a.ndim(), a.shape());
  if (a.shape()[at] == 0) {
    throw_invalid(name, "axis " + std::to_string(axis) + " of shape " + format_shape(a.shape()) +
                            " is empty");
  }
}

Dtype sum_dtype(Dtype dtype) {
  if (is_floating_point(dtype) || dtype == Dtype::uint32) return dtype;
  return Dtype::int32;
}

// max (kLargest) or min along an axis, in the input dtype.
template <bool kLargest>
Array extreme(std::string_view name, const Array& a, int axis, bool keepdims) {
  require_nonempty_axis(name, a, axis);
  return dispatch_dtype(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    using C = compute_t<T>;
    return reduce<T>(
        name, a, axis, keepdims, a.dtype(), C{},
        [](C acc, T x, int64_t k) {
          const C v = C(x);
          return k == 0 || (kLargest ? acc < v : v < acc) ? v : acc;
        },
        [](C acc) { return acc; });
  });
}

}  // namespace

Array sum(const Array& a, int axis, bool keepdims) {
  return dispatch_dtype(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    using Acc = std::conditional_t<is_floating_point(dtype_of<T>), double, int64_t>;
    return reduce<T>(
        "sum", a, axis, keepdims, sum_dtype(a.dtype()), Acc{0},
        [](Acc acc, T x, int64_t) { return acc + convert_element<Acc>(x); },
        [](Acc acc) { return acc; });
  });
}

Array sum(const Array& a) { return sum(flatten(a), 0); }

Array mean(const Array& a, int axis, bool keepdims) {
  const Dtype out_dtype = is_floating_point(a.dtype()) ? a.dtype() : Dtype::float32;
  const int64_t n = a.shape()[detail::normalize_axis("mean", axis, a.ndim(), a.shape())];
  return dispatch_dtype(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    return reduce<T>(
        "mean", a, axis, keepdims, out_dtype, 0.0,
        [](double acc, T x, int64_t) { return acc + convert_element<double>(x); },
        [n](double acc) { return static_cast<float>(acc / static_cast<double>(n)); });
  });
}

Array mean(const Array& a) { return mean(flatten(a), 0); }

Array max(const Array& a, int axis, bool keepdims) {
  return extreme<true>("max", a, axis, keepdims);
}
Array min(const Array& a, int axis, bool keepdims) {
  return extreme<false>("min", a, axis, keepdims);
}

Array argmax(const Array& a, int axis, bool keepdims) {
  require_nonempty_axis("argmax", a, axis);
  return dispatch_dtype(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    using C = compute_t<T>;
    using Best = std::pair<C, int64_t>;
    return reduce<T>(
        "argmax", a, axis, keepdims, Dtype::uint32, Best{C{}, 0},
        [](Best best, T x, int64_t k) {
          const C v = C(x);
          return k == 0 || best.first < v ? Best{v, k} : best;
        },
        [](Best best) { return static_cast<uint32_t>(best.second); });
  });
}

namespace {

// x[i] as float32: a float32 value, or bfloat16 bits widened.
float value_at(const float* x, size_t i) { return x[i]; }
float value_at(const uint16_t* x, size_t i) {
  return static_cast<float>(std::bit_cast<bfloat16_t>(x[i]));
}

// The first maximum of one row of n values, as `search` finds it. A long row (a
// vocabulary's logits) is cut into pieces that the threads search at once, each mostly
// the part it wrote if a product made the row; the pieces' winners are then taken in
// order, a later one only when strictly larger, as the scan from -inf would.
template <class T>
size_t row_first_maximum(const T* x, size_t n, size_t (*search)(const T*, size_t)) {
  constexpr size_t kPieces = 16;
  if (n < static_cast<size_t>(kParallelMinWork)) return search(x, n);
  size_t winners[kPieces];
  // Each piece is worth a thread of its own, so the threads take the halves of the row.
  parallel_for(kPieces, kParallelMinWork, [&](int64_t begin, int64_t end) {
    for (auto p = static_cast<size_t>(begin); p < static_cast<size_t>(end); ++p) {
      const size_t first = n * p / kPieces;
      winners[p] = first + search(x + first, n * (p + 1) / kPieces - first);
    }
  });
  size_t best = 0;
  float best_value = -std::numeric_limits<float>::infinity();
  for (const size_t i : winners) {
    if (value_at(x, i) > best_value) {  // a piece with nothing above -inf never wins
      best_value = value_at(x, i);
      best = i;
    }
  }
  return best;
}

}  // namespace

Array nanargmax(const Array& a) {
  constexpr std::string_view op = "nanargmax";
  if (a.dtype() != Dtype::float32 && a.dtype() != Dtype::bfloat16) {
    throw_invalid(op,
                  "needs float32 or bfloat16 values, got " + std::string(dtype_name(a.dtype())));
  }
  require_nonempty_axis(op, a, -1);
  const auto n = static_cast<size_t>(a.shape(-1));
  Shape out_shape = a.shape();
  out_shape.pop_back();
  Array out(out_shape, Dtype::uint32);
  uint32_t* indices = out.data<uint32_t>();
  for (size_t row = 0; row < static_cast<size_t>(out.size()); ++row) {
    const size_t index =
        a.dtype() == Dtype::float32
            ? row_first_maximum(a.data<float>() + row * n, n, kernels::first_maximum)
            : row_first_maximum(static_cast<const uint16_t*>(a.raw_data()) + row * n, n,
                                kernels::first_maximum_bf16);
    indices[row] = static_cast<uint32_t>(index);
  }
  return out;
}

Array softmax(const Array& a, int axis) {
  detail::require_floating("softmax", a);
  const AxisView v = axis_view("softmax", a, axis, true);
  Array out(a.shape(), a.dtype());
  dispatch_dtype(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    if constexpr (is_floating_point(dtype_of<T>)) {
      const T* src = static_cast<const T*>(a.raw_data());
      T* dst = static_cast<T*>(out.raw_data());
      parallel_for(v.outer * v.inner, v.n * 4, [&](int64_t begin, int64_t end) {
        std::vector<float> e(static_cast<size_t>(v.n));
        for (int64_t item = begin; item < end; ++item) {
          const int64_t first = (item / v.inner) * v.n * v.inner + item % v.inner;
          float largest = -std::numeric_limits<float>::infinity();
          for (int64_t k = 0; k < v.n; ++k)
            largest = std::max(largest, float(src[first + k * v.inner]));
          for (int64_t k = 0; k < v.n; ++k) {
            e[k] = detail::vector_exp(float(src[first + k * v.inner]) - largest);
          }
          float total = 0.0f;
          for (int64_t k = 0; k < v.n; ++k) total += e[k];
          const float scale = 1.0f / total;
          for (int64_t k = 0; k < v.n; ++k) dst[first + k * v.inner] = T(e[k] * scale);
        }
      });
    }
  });
  return out;
}

}  // namespace tensor
