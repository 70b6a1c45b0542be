// Element-wise operations: broadcasting binary arithmetic and comparisons, where, and the
// unary math functions. Half-precision inputs are computed in float32 and rounded back.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "tensor/internal/activation_kernels.h"
#include "tensor/internal/ops_common.h"
#include "tensor/internal/vector_math.h"
#include "tensor/ops.h"

namespace tensor {

using detail::compute_t;
using detail::throw_invalid;
using detail::vector_exp;

// The equality test has to come first: two float16 operands would otherwise reach the
// both-floating case and be widened to float32. After it, one floating operand beats any integer
// kind, so int32 with float16 gives float16, and the integer rules below see no floating type at
// all.
Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  const bool fa = is_floating_point(a);
  const bool fb = is_floating_point(b);
  if (fa && fb) return Dtype::float32;  // float32 with a half type, or the two half types
  if (fa) return a;
  if (fb) return b;
  // Integer kinds and bool: the wider wins; int32 with uint32 stays int32.
  if (a == Dtype::int32 || b == Dtype::int32) return Dtype::int32;
  if (a == Dtype::uint32 || b == Dtype::uint32) return Dtype::uint32;
  return Dtype::uint8;  // uint8 with bool
}

namespace {

// o[i] = op(x[i], y[i]) for n bfloat16 values: widened and rounded back by the vector
// kernels, a block at a time, with op on plain float arrays in between.
template <class Op>
void BinaryBf16(const bfloat16_t* x, const bfloat16_t* y, int64_t n, bfloat16_t* o, Op op) {
  // Two blocks of 256 floats take 1 KiB each on the stack, so the function allocates nothing and
  // concurrent calls share no scratch space.
  constexpr int64_t kBlock = 256;
  float a[kBlock], b[kBlock];
  for (int64_t i = 0; i < n; i += kBlock) {
    // The last block is cut to what remains: n = 600 runs as 256, 256 and 88.
    const auto count = static_cast<size_t>(std::min(kBlock, n - i));
    kernels::widen_bf16(reinterpret_cast<const uint16_t*>(x + i), count, a);
    kernels::widen_bf16(reinterpret_cast<const uint16_t*>(y + i), count, b);
    // The result overwrites a in place, which is why the rounding below reads from a. Each element
    // is rounded to bfloat16 once, after op has run in float32.
    for (size_t j = 0; j < count; ++j) a[j] = op(a[j], b[j]);
    kernels::round_to_bf16(a, count, reinterpret_cast<uint16_t*>(o + i));
  }
}

// out = op(a, b) element by element after promotion and broadcasting; the result dtype
// is bool when kCompare, the promoted dtype otherwise.
template <bool kCompare, class Op>
Array binary(std::string_view name, const Array& a_in, const Array& b_in, Op op) {
  Shape shape;
  try {
    shape = broadcast_shapes(a_in.shape(), b_in.shape());
  } catch (const std::invalid_argument&) {
    // The mismatch is thrown again under the calling operation's name and with both original
    // shapes, since broadcast_shapes would report it as "broadcast".
    throw_invalid(name, "shapes " + format_shape(a_in.shape()) + " and " +
                            format_shape(b_in.shape()) + " cannot be broadcast");
  }
  const Dtype dtype = promote_types(a_in.dtype(), b_in.dtype());
  // astype hands back its argument when the dtype already matches, so equal dtypes cost no
  // conversion here. The two locals also own any converted buffers, and must outlive the raw
  // pointers taken from them below.
  const Array a = astype(a_in, dtype);
  const Array b = astype(b_in, dtype);
  // out has the broadcast shape, while a and b keep their own shapes. Their repetition is
  // expressed through strides, so no broadcast copy of an operand is made.
  Array out(shape, kCompare ? Dtype::bool_ : dtype);
  dispatch_dtype(dtype, [&](auto tag) {
    using T = decltype(tag);
    using C = compute_t<T>;
    using Out = std::conditional_t<kCompare, bool, T>;
    const T* pa = static_cast<const T*>(a.raw_data());
    const T* pb = static_cast<const T*>(b.raw_data());
    Out* po = static_cast<Out*>(out.raw_data());
    auto apply = [&](C x, C y) { return convert_element<Out>(op(x, y)); };
    // The walk hands the callback runs of count elements: at is the position in out, off holds
    // where the run begins in a and b, and step tells how far each operand moves per element. A
    // step of 0 repeats one value, which is how a broadcast axis of size 1 is read.
    detail::strided_walk<2>(
        shape,
        {detail::broadcast_strides(a.shape(), shape), detail::broadcast_strides(b.shape(), shape)},
        {0, 0},
        [&](int64_t at, std::array<int64_t, 2> off, int64_t count, std::array<int64_t, 2> step) {
          const T* x = pa + off[0];
          const T* y = pb + off[1];
          Out* o = po + at;
          // Two dense bfloat16 runs go through the block kernels. Comparisons are kept out because
          // their output is bool, which BinaryBf16 cannot write, and runs with a repeated operand
          // fall through to the loops below.
          if constexpr (std::is_same_v<T, bfloat16_t> && !kCompare) {
            if (step[0] == 1 && step[1] == 1) return BinaryBf16(x, y, count, o, op);
          }
          if (step[0] == 1 && step[1] == 1) {
            for (int64_t i = 0; i < count; ++i) o[i] = apply(C(x[i]), C(y[i]));
          } else if (step[0] == 1 && step[1] == 0) {
            // The repeated operand is read and converted once, before the loop. This is the path
            // of array-with-scalar calls, whose second operand is 0-d.
            const C yv = C(y[0]);
            for (int64_t i = 0; i < count; ++i) o[i] = apply(C(x[i]), yv);
          } else if (step[0] == 0 && step[1] == 1) {
            const C xv = C(x[0]);
            for (int64_t i = 0; i < count; ++i) o[i] = apply(xv, C(y[i]));
          } else {
            // Whatever the three cases above leave over, such as both operands repeating, is
            // served by the general strided form.
            for (int64_t i = 0; i < count; ++i) o[i] = apply(C(x[i * step[0]]), C(y[i * step[1]]));
          }
        });
  });
  return out;
}

// The scalar as an array: the array's own float dtype, float32 for integer arrays.
Array scalar_for(const Array& a, float value) {
  // Giving the scalar the array's own float dtype is what stops promotion from widening the
  // result: a float16 array plus 0.5f stays float16. An integer array meets a float32 scalar
  // instead, so int32 7 plus 0.5f gives float32 7.5. The 0-d shape broadcasts to any other.
  return full({}, value, is_floating_point(a.dtype()) ? a.dtype() : Dtype::float32);
}

// Applies op to every element, in float32 for the half types, and stores the result in a's own
// dtype. float_only rejects integer arrays before anything is allocated; bool is refused in either
// case. A new function passes a generic lambda when it admits integers, and may take plain float
// when float_only is true.
template <class Op>
Array unary(std::string_view name, const Array& a, bool float_only, Op op) {
  if (float_only) detail::require_floating(name, a);
  if (a.dtype() == Dtype::bool_) {
    throw_invalid(name, "does not take bool arrays (shape " + format_shape(a.shape()) + ")");
  }
  Array out(a.shape(), a.dtype());
  dispatch_dtype(a.dtype(), [&](auto tag) {
    using T = decltype(tag);
    using C = compute_t<T>;
    // dispatch_dtype needs this lambda to compile for bool as well, though bool arrays were
    // rejected above. The constexpr test leaves that instantiation empty, so op is not required to
    // accept bool.
    if constexpr (!std::is_same_v<T, bool>) {
      const T* src = static_cast<const T*>(a.raw_data());
      T* dst = static_cast<T*>(out.raw_data());
      // Captured by value: pointers reached through the closure would be reloaded on every
      // iteration and keep the loop from being vectorised.
      parallel_for(a.size(), 8, [src, dst, op](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) dst[i] = convert_element<T>(op(C(src[i])));
      });
    }
  });
  return out;
}

void require_bool(std::string_view name, const Array& a) {
  if (a.dtype() != Dtype::bool_) {
    throw_invalid(name, "needs a bool array, got " + std::string(dtype_name(a.dtype())) +
                            " of shape " + format_shape(a.shape()));
  }
}

// Dividing integers by zero is undefined in C++, unlike float division, so the divisor is scanned
// in full before any quotient is computed. The scan works on a copy made by to_vector, which adds
// a pass over the divisor to each integer division. An empty divisor passes.
void require_no_integer_zero(const Array& divisor) {
  if (is_floating_point(divisor.dtype())) return;
  for (int64_t v : divisor.to_vector<int64_t>()) {
    if (v == 0) throw_invalid("divide", "integer division by zero");
  }
}

}  // namespace

Array add(const Array& a, const Array& b) {
  return binary<false>("add", a, b, [](auto x, auto y) { return x + y; });
}
Array subtract(const Array& a, const Array& b) {
  return binary<false>("subtract", a, b, [](auto x, auto y) { return x - y; });
}
Array multiply(const Array& a, const Array& b) {
  return binary<false>("multiply", a, b, [](auto x, auto y) { return x * y; });
}
Array divide(const Array& a, const Array& b) {
  // The check looks at the divisor after promotion, because that dtype decides how the division is
  // done. An int32 zero under a float32 dividend becomes 0.0f and is let through, giving an
  // infinity or NaN; under an int32 dividend it throws.
  require_no_integer_zero(astype(b, promote_types(a.dtype(), b.dtype())));
  return binary<false>("divide", a, b, [](auto x, auto y) { return x / y; });
}
Array maximum(const Array& a, const Array& b) {
  // A comparison with NaN is false, so the first operand is returned whenever either one is NaN: a
  // NaN in a survives, a NaN in b is dropped. minimum follows the same rule, and clip depends on
  // the operand order.
  return binary<false>("maximum", a, b, [](auto x, auto y) { return x < y ? y : x; });
}
Array minimum(const Array& a, const Array& b) {
  return binary<false>("minimum", a, b, [](auto x, auto y) { return y < x ? y : x; });
}
Array add(const Array& a, float b) { return add(a, scalar_for(a, b)); }
Array subtract(const Array& a, float b) { return subtract(a, scalar_for(a, b)); }
Array multiply(const Array& a, float b) { return multiply(a, scalar_for(a, b)); }
Array divide(const Array& a, float b) { return divide(a, scalar_for(a, b)); }
Array maximum(const Array& a, float b) { return maximum(a, scalar_for(a, b)); }
Array minimum(const Array& a, float b) { return minimum(a, scalar_for(a, b)); }

Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator+(const Array& a, float b) { return add(a, b); }
Array operator-(const Array& a, float b) { return subtract(a, b); }
Array operator*(const Array& a, float b) { return multiply(a, b); }
Array operator/(const Array& a, float b) { return divide(a, b); }
Array operator-(const Array& a) { return negative(a); }

Array equal(const Array& a, const Array& b) {
  // Operands are compared after promotion, so an integer array against a float32 array is compared
  // in float32. int32 16777217 becomes 16777216.0f and therefore equals a float32 16777216.
  return binary<true>("equal", a, b, [](auto x, auto y) { return x == y; });
}
Array not_equal(const Array& a, const Array& b) {
  return binary<true>("not_equal", a, b, [](auto x, auto y) { return x != y; });
}
Array less(const Array& a, const Array& b) {
  return binary<true>("less", a, b, [](auto x, auto y) { return x < y; });
}
// With a NaN operand this and greater are both false, so neither can be replaced by logical_not of
// the other. The same holds for less and greater_equal.
Array less_equal(const Array& a, const Array& b) {
  return binary<true>("less_equal", a, b, [](auto x, auto y) { return x <= y; });
}
Array greater(const Array& a, const Array& b) {
  return binary<true>("greater", a, b, [](auto x, auto y) { return x > y; });
}
Array greater_equal(const Array& a, const Array& b) {
  return binary<true>("greater_equal", a, b, [](auto x, auto y) { return x >= y; });
}
Array logical_and(const Array& a, const Array& b) {
  // Both checks come before binary, which would otherwise promote numeric arrays and accept them.
  require_bool("logical_and", a);
  require_bool("logical_and", b);
  return binary<true>("logical_and", a, b, [](auto x, auto y) { return x && y; });
}
Array logical_or(const Array& a, const Array& b) {
  require_bool("logical_or", a);
  require_bool("logical_or", b);
  return binary<true>("logical_or", a, b, [](auto x, auto y) { return x || y; });
}
Array logical_not(const Array& a) {
  require_bool("logical_not", a);
  // Negation is a comparison with a 0-d false. Both sides are bool, so no promotion takes place
  // and the result keeps a's shape.
  return equal(a, full({}, 0.0f, Dtype::bool_));
}

Array where(const Array& condition, const Array& x_in, const Array& y_in) {
  require_bool("where", condition);
  Shape shape;
  try {
    // Two pairwise broadcasts give the common shape of all three: condition [2, 1] with x [3]
    // gives [2, 3], and a 0-d y leaves it unchanged.
    shape = broadcast_shapes(broadcast_shapes(condition.shape(), x_in.shape()), y_in.shape());
  } catch (const std::invalid_argument&) {
    throw_invalid("where", "shapes " + format_shape(condition.shape()) + ", " +
                               format_shape(x_in.shape()) + " and " + format_shape(y_in.shape()) +
                               " cannot be broadcast");
  }
  // The condition takes no part in the promotion; it stays bool and selects between x and y, which
  // must share one element type for the copy below.
  const Dtype dtype = promote_types(x_in.dtype(), y_in.dtype());
  const Array x = astype(x_in, dtype);
  const Array y = astype(y_in, dtype);
  Array out(shape, dtype);
  dispatch_dtype(dtype, [&](auto tag) {
    using T = decltype(tag);
    const bool* pc = condition.data<bool>();
    const T* px = static_cast<const T*>(x.raw_data());
    const T* py = static_cast<const T*>(y.raw_data());
    T* po = static_cast<T*>(out.raw_data());
    detail::strided_walk<3>(
        shape,
        {detail::broadcast_strides(condition.shape(), shape),
         detail::broadcast_strides(x.shape(), shape), detail::broadcast_strides(y.shape(), shape)},
        {0, 0, 0},
        [&](int64_t at, std::array<int64_t, 3> off, int64_t count, std::array<int64_t, 3> step) {
          for (int64_t i = 0; i < count; ++i) {
            // The chosen element is copied as it is, without passing through float32, so
            // half-precision values keep their exact bits. Each of the three inputs moves by its
            // own step, 0 where it is broadcast.
            po[at + i] =
                pc[off[0] + i * step[0]] ? px[off[1] + i * step[1]] : py[off[2] + i * step[2]];
          }
        });
  });
  return out;
}

Array negative(const Array& a) {
  return unary("negative", a, false, [](auto x) { return -x; });
}
Array abs(const Array& a) {
  return unary("abs", a, false, [](auto x) { return x < 0 ? -x : x; });
}
Array square(const Array& a) {
  return unary("square", a, false, [](auto x) { return x * x; });
}
// The functions built on internal/vector_math.h force their lambdas inline too, so that the loop
// in unary() is vectorised.
Array exp(const Array& a) {
  return unary(
      "exp", a, true, [](float x) __attribute__((always_inline)) { return vector_exp(x); });
}
// The lambda may take float because the float-only check in unary turns integer arrays away first.
// Values outside a function's domain are not checked: log of 0 gives -inf and of a negative number
// NaN.
Array log(const Array& a) {
  return unary("log", a, true, [](float x) { return std::log(x); });
}
Array log10(const Array& a) {
  return unary("log10", a, true, [](float x) { return std::log10(x); });
}
Array sqrt(const Array& a) {
  return unary("sqrt", a, true, [](float x) { return std::sqrt(x); });
}
Array rsqrt(const Array& a) {
  return unary("rsqrt", a, true, [](float x) { return 1.0f / std::sqrt(x); });
}
Array sin(const Array& a) {
  return unary("sin", a, true, [](float x) { return std::sin(x); });
}
Array cos(const Array& a) {
  return unary("cos", a, true, [](float x) { return std::cos(x); });
}
Array tanh(const Array& a) {
  return unary("tanh", a, true, [](float x) { return std::tanh(x); });
}
Array erf(const Array& a) {
  return unary("erf", a, true, [](float x) { return std::erf(x); });
}
Array sigmoid(const Array& a) {
  return unary(
      "sigmoid", a, true,
      [](float x) __attribute__((always_inline)) { return 1.0f / (1.0f + vector_exp(-x)); });
}
namespace {

// An activation with Highway kernels for float32 and bfloat16 (split among threads) and
// `scalar` for the other floating types.
template <class Scalar>
Array activation(std::string_view name, const Array& a,
                 void (*wide)(const float*, size_t, float*),
                 void (*narrow)(const uint16_t*, size_t, uint16_t*), Scalar scalar) {
  // Only float16 gets past unary here: integer and bool arrays also take this branch, and are
  // rejected there because float_only is true. The code below can therefore treat everything that
  // is not float32 as bfloat16.
  if (a.dtype() != Dtype::float32 && a.dtype() != Dtype::bfloat16) {
    return unary(name, a, true, scalar);
  }
  Array out(a.shape(), a.dtype());
  const bool is_wide = a.dtype() == Dtype::float32;
  const void* src = a.raw_data();
  void* dst = out.raw_data();
  // A vector activation takes about half a nanosecond per element: below ~8K elements (a
  // decoding step's MLP row) waking the workers costs more than it saves.
  parallel_for(a.size(), 4, [&](int64_t begin, int64_t end) {
    if (is_wide) {
      // Source and destination advance by the same begin, so each thread fills its own range of
      // out and the ranges do not overlap.
      wide(static_cast<const float*>(src) + begin, size_t(end - begin),
           static_cast<float*>(dst) + begin);
    } else {
      narrow(static_cast<const uint16_t*>(src) + begin, size_t(end - begin),
             static_cast<uint16_t*>(dst) + begin);
    }
  });
  return out;
}

}  // namespace

Array silu(const Array& a) {
  return activation("silu", a, kernels::silu, kernels::silu_bf16,
                    [](float x) __attribute__((always_inline)) {
                      // Dividing x by 1 + exp(-x) equals x * sigmoid(x) without a separate
                      // multiplication.
                      return x / (1.0f + vector_exp(-x));
                    });
}
Array gelu(const Array& a) {
  return activation("gelu", a, kernels::gelu, kernels::gelu_bf16,
                    [](float x) __attribute__((always_inline)) { return detail::vector_gelu(x); });
}
Array clip(const Array& a, float low, float high) {
  // Written as a negated <= so that a NaN bound is refused too; low > high would let it pass.
  // Equal bounds are allowed and set every number to that value.
  if (!(low <= high)) {
    throw_invalid("clip", "low " + std::to_string(low) + " is above high " + std::to_string(high));
  }
  // With bounds 0 and 6, the values -2, 0.5 and 9 become 0, 0.5 and 9 after maximum, then 0, 0.5
  // and 6. A NaN element stays NaN because a is the first operand of both calls. An integer array
  // turns into float32 at the first step.
  return minimum(maximum(a, low), high);
}

}  // namespace tensor
