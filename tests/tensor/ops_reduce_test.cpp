/*
 * Checks the tensor reductions and softmax against plain loops that work in double on the array's
 * values. A reduction test pairs each operation with a function over one column of values; the
 * reference walks the array column by column, and its results are rounded to the dtype the
 * operation should return before the comparison. Softmax uses the same outer, axis, inner
 * indexing, but writes a result for every element. Small hand-written cases cover what random
 * input does not: empty axes, ties, bad axes, dtypes and extreme values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "array_test_util.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

using testing::expect_close;
using testing::random_array;
using testing::round_to;
using testing::unravel;

// Reference: folds the values along axis with f, seen as [outer, n, inner].
std::vector<double> reference_reduce(const Array& a, int axis,
                                     const std::function<double(const std::vector<double>&)>& f) {
  const auto v = a.to_vector<double>();
  int64_t outer = 1, inner = 1;
  for (int i = 0; i < axis; ++i) outer *= a.shape()[i];
  for (int i = axis + 1; i < a.ndim(); ++i) inner *= a.shape()[i];
  const int64_t n = a.shape()[axis];
  std::vector<double> out;
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t j = 0; j < inner; ++j) {
      std::vector<double> column;
      // Row-major offset of element k of this column. For shape {3, 4, 5} and axis 1, inner is 5
      // and n is 4, so o = 1, k = 2, j = 3 reads (1 * 4 + 2) * 5 + 3 = 33.
      for (int64_t k = 0; k < n; ++k) column.push_back(v[(o * n + k) * inner + j]);
      // Columns are visited outer first, then inner, which is the row-major order of the reduced
      // array. Keeping the axis with length 1 does not change that order, so one reference serves
      // both keepdims settings.
      out.push_back(f(column));
    }
  }
  return out;
}

// Expects an axis already counted from the front: {3, 4, 5} with axis 1 becomes {3, 1, 5} or {3,
// 5}.
Shape reduced_shape(const Shape& shape, int axis, bool keepdims) {
  Shape out = shape;
  if (keepdims)
    out[axis] = 1;
  else
    out.erase(out.begin() + axis);
  return out;
}

struct Reduction {
  std::string name;
  std::function<Array(const Array&, int, bool)> op;
  std::function<double(const std::vector<double>&)> reference;
};

// The names also steer the test below, which picks the expected dtype and the tolerance scale by
// comparing them.
const std::vector<Reduction> kReductions = {
    {"sum", [](auto& a, int axis, bool k) { return sum(a, axis, k); },
     [](const std::vector<double>& c) {
       double s = 0;
       for (double x : c) s += x;
       return s;
     }},
    {"mean", [](auto& a, int axis, bool k) { return mean(a, axis, k); },
     [](const std::vector<double>& c) {
       double s = 0;
       for (double x : c) s += x;
       return s / c.size();
     }},
    {"max", [](auto& a, int axis, bool k) { return max(a, axis, k); },
     [](const std::vector<double>& c) {
       // Starting from the first element needs a non-empty column, so the shapes fed to this table
       // must have no zero extent.
       double m = c[0];
       for (double x : c) m = std::max(m, x);
       return m;
     }},
    {"min", [](auto& a, int axis, bool k) { return min(a, axis, k); },
     [](const std::vector<double>& c) {
       double m = c[0];
       for (double x : c) m = std::min(m, x);
       return m;
     }},
    {"argmax", [](auto& a, int axis, bool k) { return argmax(a, axis, k); },
     [](const std::vector<double>& c) {
       size_t best = 0;
       // The strict comparison keeps the earliest index among equal maxima. Ties are certain for
       // 33 int32 values drawn from -3 to 3.
       for (size_t i = 1; i < c.size(); ++i)
         if (c[i] > c[best]) best = i;
       return double(best);
     }},
};

TEST(Reduce, EveryAxisMatchesAReferenceLoop) {
  for (const Reduction& r : kReductions) {
    for (Dtype dtype : {float32, float16, bfloat16, int32}) {
      // An axis of 70000 is longer than the largest finite float16, 65504, so a count or index
      // held in 16 bits would fail here.
      for (const Shape& shape : std::vector<Shape>{{3, 4, 5}, {1, 17}, {33}, {2, 70000}}) {
        for (int axis = 0; axis < static_cast<int>(shape.size()); ++axis) {
          for (bool keepdims : {false, true}) {
            SCOPED_TRACE(r.name + " " + std::string(dtype_name(dtype)) + " " + format_shape(shape) +
                         " axis " + std::to_string(axis) + (keepdims ? " keepdims" : ""));
            const Array a = random_array(shape, dtype, -3, 3, 21);
            // Odd axes are passed counted from the end, so both forms get covered: axis 1 of three
            // becomes 1 - 3 = -2.
            const Array out = r.op(a, axis - static_cast<int>(shape.size()) * (axis % 2), keepdims);
            Dtype expected_dtype = dtype;
            if (r.name == "argmax") expected_dtype = uint32;
            if (r.name == "mean" && dtype == int32) expected_dtype = float32;
            std::vector<double> expected = reference_reduce(a, axis, r.reference);
            for (double& e : expected) e = round_to(e, expected_dtype);
            // Rounding error builds up over a sum, so its scale grows with the square root of the
            // length: about 1058 for 70000 elements.
            const double scale = r.name == "sum" ? std::sqrt(double(shape[axis])) * 4 : 1.0;
            expect_close(out, reduced_shape(shape, axis, keepdims), expected_dtype, expected,
                         scale);
          }
        }
      }
    }
  }
}

TEST(Reduce, WholeArrayFormsAndSpecialCases) {
  const Array a = array({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(sum(a).shape(), Shape{});
  EXPECT_EQ(sum(a).item<int>(), 21);
  EXPECT_EQ(sum(a).dtype(), int32);
  EXPECT_FLOAT_EQ(mean(a).item<float>(), 3.5f);
  // Booleans are counted, not combined with a logical or, so two true values give 2.
  EXPECT_EQ(sum(array({1, 1, 0}, {3}, bool_), 0).item<int>(), 2);
  EXPECT_EQ(sum(array(std::vector<uint32_t>{4000000000u, 1u}, {2}), 0).dtype(), uint32);
  // A sum over no elements is 0, one for each of the three rows. Maximum and argmax have no such
  // neutral result and must throw below.
  EXPECT_EQ(sum(zeros({3, 0}), 1).to_vector<float>(), std::vector<float>(3, 0.0f));
  EXPECT_EQ(argmax(array({1, 5, 5, 2}, {4}), 0).item<int>(), 1);  // first of equal maxima
  EXPECT_EQ(argmax(array({1, 5, 5, 2}, {4}), 0).dtype(), uint32);
  EXPECT_THROW(max(zeros({3, 0}), 1), std::invalid_argument);
  EXPECT_THROW(argmax(zeros({0}), 0), std::invalid_argument);
  EXPECT_THROW(sum(zeros({3}), 1), std::invalid_argument);
}

TEST(Softmax, MatchesAReferenceOnEveryAxisAndStaysStableForLargeValues) {
  for (Dtype dtype : {float32, float16, bfloat16}) {
    for (const Shape& shape : std::vector<Shape>{{3, 4, 5}, {1, 17}, {2, 1000}, {1}}) {
      for (int axis = 0; axis < static_cast<int>(shape.size()); ++axis) {
        SCOPED_TRACE(std::string(dtype_name(dtype)) + " " + format_shape(shape) + " axis " +
                     std::to_string(axis));
        const Array a = random_array(shape, dtype, -8, 8, 31);
        const auto v = a.to_vector<double>();
        std::vector<double> expected(v.size());
        int64_t outer = 1, inner = 1;
        for (int i = 0; i < axis; ++i) outer *= shape[i];
        for (size_t i = axis + 1; i < shape.size(); ++i) inner *= shape[i];
        const int64_t n = shape[axis];
        for (int64_t o = 0; o < outer; ++o) {
          for (int64_t j = 0; j < inner; ++j) {
            double total = 0;
            // Exponentials need no shift here: inputs stay within -8 to 8, so even 1000 terms
            // total under 3e6.
            for (int64_t k = 0; k < n; ++k) total += std::exp(v[(o * n + k) * inner + j]);
            for (int64_t k = 0; k < n; ++k) {
              const int64_t at = (o * n + k) * inner + j;
              expected[at] = round_to(std::exp(v[at]) / total, dtype);
            }
          }
        }
        expect_close(softmax(a, axis), shape, dtype, expected, 2.0);
      }
    }
  }
  // exp(1000) overflows, and dividing infinity by infinity would give NaN. Measured relative to
  // the maximum, the terms are 1, 1 and 0, hence exactly 0.5, 0.5 and 0.
  const Array big = array({1000.0f, 1000.0f, -1e30f}, {3});
  EXPECT_EQ(softmax(big).to_vector<float>(), (std::vector<float>{0.5f, 0.5f, 0.0f}));
  // An entry masked with minus infinity must get exactly zero weight and leave the rest to sum to
  // 1.
  const Array masked = array({-INFINITY, 0.0f}, {2});
  EXPECT_EQ(softmax(masked).to_vector<float>(), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_THROW(softmax(ones({3}, int32)), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
