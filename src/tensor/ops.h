// The array operations: flat, functional and eager. Every operation checks its inputs'
// shapes and dtypes, throws std::invalid_argument("[op] what is wrong, with the shapes")
// on a mismatch, computes its result at once and returns it; inputs are never modified.
// Results have buffers of their own, except those of the few operations whose line says
// "shares a's buffer": reshape, flatten, expand_dims, squeeze and order-keeping
// transpositions return a view of a's buffer in another shape, and astype to a's own dtype, broadcast_to a's own shape and
// contiguous return a itself. Writing through data<T>() of such a result changes a (and
// every other array on that buffer): copy() first when a result is to be written.
// Element-wise and reduction results of float16/bfloat16 inputs are computed
// in float32 and rounded to the input type. Binary operations broadcast like numpy.
// Axes may be negative (counted from the end). All operations are thread-safe; large
// loops run in parallel on the tensor layer's threads (parallel.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/array.h"

namespace tensor {

using Axes = std::vector<int>;

// ---- shape and layout ----

// Same elements in a new shape; at most one dimension may be -1 (inferred). Shares a's buffer.
Array reshape(const Array& a, Shape shape);
// All elements as one axis. Shares a's buffer.
Array flatten(const Array& a);
// Axes reversed. Like every transposition, shares a's buffer when the elements keep their
// order (only axes of size 1 move), as for one head's [1, L, 1, D] -> [1, 1, L, D].
Array transpose(const Array& a);
// Axis i of the result is axis axes[i] of a; axes must be a permutation.
Array transpose(const Array& a, const Axes& axes);
// Exchanges two axes.
Array swapaxes(const Array& a, int axis1, int axis2);
// Inserts a dimension of size 1 at axis (of the result). Shares a's buffer.
Array expand_dims(const Array& a, int axis);
Array expand_dims(const Array& a, const Axes& axes);
// Removes every dimension of size 1, or only the given ones (which must be 1). Shares a's
// buffer.
Array squeeze(const Array& a);
Array squeeze(const Array& a, int axis);
Array squeeze(const Array& a, const Axes& axes);
// Repeats a along dimensions of size 1 (and new leading ones) to the given shape; a itself
// (shares a's buffer) when a already has that shape.
Array broadcast_to(const Array& a, const Shape& shape);
// The shape two shapes broadcast to; throws when they are incompatible.
Shape broadcast_shapes(const Shape& a, const Shape& b);

// Elements start, start + step, ... below stop of each axis (python/numpy rules: negative
// indices count from the end, out-of-range bounds are clamped). strides defaults to 1s.
// A slice of every element is a itself (sharing its buffer).
// REQUIRES: every stride >= 1.
Array slice(const Array& a, const Shape& starts, const Shape& stops, const Shape& strides = {});
// The same along one axis only.
Array slice_axis(const Array& a, int axis, int64_t start, int64_t stop, int64_t step = 1);
// Joins arrays along an existing axis; all other dimensions and the dtype must agree.
Array concatenate(const std::vector<Array>& arrays, int axis = 0);
// Joins arrays of the same shape along a new axis.
Array stack(const std::vector<Array>& arrays, int axis = 0);
// Splits into num_splits equal parts along axis. REQUIRES: the axis divides evenly.
std::vector<Array> split(const Array& a, int num_splits, int axis = 0);
// Splits before each of the given (increasing) indices along axis.
std::vector<Array> split(const Array& a, const Shape& indices, int axis = 0);

// Gathers along axis: result shape = a.shape[:axis] + indices.shape + a.shape[axis+1:].
// indices are int32 or uint32; negative int32 indices count from the end; any index
// out of range throws std::out_of_range. take(table, ids, 0) is an embedding lookup.
Array take(const Array& a, const Array& indices, int axis);
// Gathers from the flattened array.
Array take(const Array& a, const Array& indices);

// Element-wise choice: x where condition (bool) is true, else y; all three broadcast and
// x and y are promoted to a common dtype.
Array where(const Array& condition, const Array& x, const Array& y);

// Converts every element to dtype (float -> int truncates toward zero); a itself (shares
// a's buffer) when a already has that dtype.
Array astype(const Array& a, Dtype dtype);
// A copy with its own buffer.
Array copy(const Array& a);
// Arrays are always contiguous: returns a itself (shares a's buffer).
Array contiguous(const Array& a);

// ---- element-wise arithmetic ----
// Mixed dtypes are promoted: a float type wins over integers and bool; float32 wins over
// the 16-bit floats; float16 with bfloat16 gives float32; int32 with uint32 gives int32.
// The scalar forms keep a float array's dtype; integer arrays give float32.

Dtype promote_types(Dtype a, Dtype b);

Array add(const Array& a, const Array& b);
Array subtract(const Array& a, const Array& b);
Array multiply(const Array& a, const Array& b);
// Integer division truncates toward zero; division by integer zero throws.
Array divide(const Array& a, const Array& b);
Array maximum(const Array& a, const Array& b);
Array minimum(const Array& a, const Array& b);
Array add(const Array& a, float b);
Array subtract(const Array& a, float b);
Array multiply(const Array& a, float b);
Array divide(const Array& a, float b);
Array maximum(const Array& a, float b);
Array minimum(const Array& a, float b);

Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator+(const Array& a, float b);
Array operator-(const Array& a, float b);
Array operator*(const Array& a, float b);
Array operator/(const Array& a, float b);
Array operator-(const Array& a);

// Comparisons give bool arrays (operands promoted as above).
Array equal(const Array& a, const Array& b);
Array not_equal(const Array& a, const Array& b);
Array less(const Array& a, const Array& b);
Array less_equal(const Array& a, const Array& b);
Array greater(const Array& a, const Array& b);
Array greater_equal(const Array& a, const Array& b);
// Bool inputs only.
Array logical_and(const Array& a, const Array& b);
Array logical_or(const Array& a, const Array& b);
Array logical_not(const Array& a);

// ---- element-wise math ----

// These three take any dtype but bool.
Array negative(const Array& a);
Array abs(const Array& a);
Array square(const Array& a);
// The rest take float dtypes only.
Array exp(const Array& a);
Array log(const Array& a);
Array log10(const Array& a);
Array sqrt(const Array& a);
// 1 / sqrt(x).
Array rsqrt(const Array& a);
Array sin(const Array& a);
Array cos(const Array& a);
Array tanh(const Array& a);
Array erf(const Array& a);
// 1 / (1 + exp(-x)).
Array sigmoid(const Array& a);
// x * sigmoid(x).
Array silu(const Array& a);
// Exact GELU: 0.5 * x * (1 + erf(x / sqrt(2))).
Array gelu(const Array& a);
// Each element limited to [low, high].
Array clip(const Array& a, float low, float high);

// ---- reductions ----

// exp(x - max) / sum over axis, computed in float32 and rounded to a's dtype.
Array softmax(const Array& a, int axis = -1);
// Sum over axis, accumulated in double (float inputs) or int64 (integers) and stored in
// the input dtype; bool, uint8 and int32 sum to int32. keepdims keeps the axis as size 1.
Array sum(const Array& a, int axis, bool keepdims = false);
// Sum of all elements: a 0-d array.
Array sum(const Array& a);
// Mean over axis (or all elements); integer inputs give float32.
Array mean(const Array& a, int axis, bool keepdims = false);
Array mean(const Array& a);
// Largest / smallest element along axis. REQUIRES: the axis is not empty.
Array max(const Array& a, int axis, bool keepdims = false);
Array min(const Array& a, int axis, bool keepdims = false);
// Index (uint32) of the first largest element along axis. REQUIRES: the axis is not empty.
Array argmax(const Array& a, int axis, bool keepdims = false);
// Index (uint32) of the first largest value along the last axis with NaN ignored, as a scan
// from -inf that takes each value strictly above its best finds it: 0 for a row with no
// value above -inf. The result drops the last axis. REQUIRES: a is float32 or bfloat16 and
// its last axis is not empty.
Array nanargmax(const Array& a);

// ---- matrix products ----

// Matrix product over the last two axes with broadcast batch axes; a 1-D a is a row
// vector and a 1-D b a column vector (their added axis is removed again). float32 goes to
// CBLAS sgemm; float16/bfloat16 compute in float32 and round. REQUIRES: float dtypes.
Array matmul(const Array& a, const Array& b);
// beta * c + alpha * (a @ b), with c broadcast to the product's shape.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f);
// x @ weight^T (+ bias): the dense linear layer, weight [out, in], bias [out].
Array linear(const Array& x, const Array& weight, const std::optional<Array>& bias = {});

}  // namespace tensor
