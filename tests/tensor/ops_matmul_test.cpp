/*
 * Checks matmul, linear and addmm against loops that sum in double over the stored inputs.
 * reference_matmul returns the product values and reports the broadcast output shape through its
 * last parameter; the matmul and addmm tests build on it, while the linear test has its own loop
 * because the weight is stored transposed. Where the dtype varies, expected values are rounded to
 * it once, after the full sum. Literal cases cover vector operands, and one test checks that old
 * contents of a reused buffer do not reach the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "array_test_util.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

using testing::broadcast_source;
using testing::expect_close;
using testing::random_array;
using testing::round_to;
using testing::unravel;

// Reference: triple loop per broadcast batch, in double. a [..., m, k], b [..., k, n].
std::vector<double> reference_matmul(const Array& a, const Array& b, Shape& out_shape) {
  // Both operands need at least two axes. k is read from a alone, so the caller must make sure
  // that b has k rows.
  const int64_t m = a.shape(-2), k = a.shape(-1), n = b.shape(-1);
  const Shape a_batch(a.shape().begin(), a.shape().end() - 2);
  const Shape b_batch(b.shape().begin(), b.shape().end() - 2);
  const Shape batch = broadcast_shapes(a_batch, b_batch);
  const auto va = a.to_vector<double>(), vb = b.to_vector<double>();
  std::vector<double> out;
  for (int64_t p = 0; p < shape_size(batch); ++p) {
    const auto index = unravel(p, batch);
    // Each operand finds its own matrix for batch p. For {2, 1, 3, 5} with {4, 5, 7} the batch
    // shape is {2, 4}, and p = 5 is index (1, 1), which gives pa = 1 and pb = 1.
    const int64_t pa = broadcast_source(index, a_batch, batch);
    const int64_t pb = broadcast_source(index, b_batch, batch);
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < n; ++j) {
        // When k is 0 the inner loop does not run and the entry stays 0, so {3, 0} times {0, 2} is
        // a 3 by 2 matrix of zeros.
        double total = 0;
        for (int64_t l = 0; l < k; ++l)
          total += va[(pa * m + i) * k + l] * vb[(pb * k + l) * n + j];
        out.push_back(total);
      }
    }
  }
  out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  return out;
}

TEST(Matmul, BatchedAndBroadcastProductsMatchATripleLoop) {
  const std::vector<std::pair<Shape, Shape>> cases = {
      {{1, 1}, {1, 1}},    {{3, 17}, {17, 5}},        {{1, 64}, {64, 129}},   {{33, 16}, {16, 1}},
      {{2, 3, 5}, {5, 7}}, {{2, 1, 3, 5}, {4, 5, 7}}, {{4, 6, 9}, {1, 9, 2}}, {{0, 4}, {4, 3}},
      {{3, 0}, {0, 2}},    {{5, 130, 70}, {70, 66}},
  };
  for (Dtype dtype : {float32, float16, bfloat16}) {
    for (const auto& [sa, sb] : cases) {
      SCOPED_TRACE(std::string(dtype_name(dtype)) + " " + format_shape(sa) + " @ " +
                   format_shape(sb));
      const Array a = random_array(sa, dtype, -1, 1, 41);
      const Array b = random_array(sb, dtype, -1, 1, 42);
      Shape out_shape;
      std::vector<double> expected = reference_matmul(a, b, out_shape);
      for (double& e : expected) e = round_to(e, dtype);
      expect_close(matmul(a, b), out_shape, dtype, expected, 4.0);
    }
  }
}

TEST(Matmul, VectorOperandsDropTheirAddedAxis) {
  // The rows are (1, 2, 3) and (4, 5, 6). A vector on the right acts as a column, giving 1 - 3 and
  // 4 - 6; a vector on the left acts as a row, giving 1 - 4, 2 - 5 and 3 - 6.
  const Array m = array({1, 2, 3, 4, 5, 6}, {2, 3}, float32);
  EXPECT_EQ(matmul(m, array({1, 0, -1}, {3}, float32)).to_vector<float>(),
            (std::vector<float>{-2, -2}));
  EXPECT_EQ(matmul(array({1, -1}, {2}, float32), m).to_vector<float>(),
            (std::vector<float>{-3, -3, -3}));
  // With two vectors both added axes go, leaving a scalar: 1 * 3 + 2 * 4 = 11.
  EXPECT_EQ(matmul(array({1, 2}, {2}, float32), array({3, 4}, {2}, float32)).shape(), Shape{});
  EXPECT_EQ(matmul(array({1, 2}, {2}, float32), array({3, 4}, {2}, float32)).item<float>(), 11.0f);
  EXPECT_EQ(matmul(ones({2, 3}, bfloat16), ones({3, 2})).dtype(), float32);
}

TEST(Matmul, NaNLeftInAReusedOutputBufferDoesNotLeakIntoTheProduct) {
  struct Case {
    Shape a, b;
  };
  for (const Case& c :
       std::vector<Case>{{{1, 8}, {8, 100}}, {{3, 0}, {0, 100}}, {{1, 0}, {0, 100}}}) {
    SCOPED_TRACE(format_shape(c.a) + " @ " + format_shape(c.b));
    // The poisoned array has the same shape as the product, so its buffer is a fit for reuse. NaN
    // survives both adding and multiplying by zero, so accumulating onto old contents would show.
    const Shape out_shape = {c.a[0], c.b[1]};
    { const Array poison = full(out_shape, NAN); }  // its buffer goes to the cache
    const Array product = matmul(ones(c.a), ones(c.b));
    // A product of ones sums one per inner element, so each entry equals the inner size: 8 in the
    // first case and 0 when there is nothing to sum. The zeros must still be written.
    const std::vector<float> expected(static_cast<size_t>(shape_size(out_shape)), float(c.a[1]));
    EXPECT_EQ(product.to_vector<float>(), expected);
  }
}

TEST(Linear, MatchesTheProductWithTheTransposedWeightPlusBias) {
  for (Dtype dtype : {float32, bfloat16}) {
    for (bool with_bias : {false, true}) {
      for (const Shape& x_shape : std::vector<Shape>{{7}, {1, 3, 7}, {5, 7}, {0, 7}}) {
        SCOPED_TRACE(std::string(dtype_name(dtype)) + format_shape(x_shape) +
                     (with_bias ? " bias" : ""));
        const Array x = random_array(x_shape, dtype, -1, 1, 51);
        const Array w = random_array({9, 7}, dtype, -1, 1, 52);
        const Array bias = random_array({9}, dtype, -1, 1, 53);
        const auto vx = x.to_vector<double>(), vw = w.to_vector<double>(),
                   vb = bias.to_vector<double>();
        // Leading axes are treated as one run of rows: {1, 3, 7} has 21 / 7 = 3, a plain vector
        // has 1 and {0, 7} has none.
        const int64_t rows = x.size() / 7;
        std::vector<double> expected;
        for (int64_t r = 0; r < rows; ++r) {
          for (int64_t o = 0; o < 9; ++o) {
            // The bias starts the sum, so product and bias are rounded together once at the end.
            double total = with_bias ? vb[o] : 0.0;
            // The weight is stored as {outputs, inputs}, so output o reads row o of w.
            for (int64_t i = 0; i < 7; ++i) total += vx[r * 7 + i] * vw[o * 7 + i];
            expected.push_back(round_to(total, dtype));
          }
        }
        Shape out_shape = x_shape;
        out_shape.back() = 9;
        const std::optional<Array> b = with_bias ? std::optional<Array>(bias) : std::nullopt;
        expect_close(linear(x, w, b), out_shape, dtype, expected, 4.0);
      }
    }
  }
  EXPECT_THROW(linear(ones({2, 5}), ones({3, 4})), std::invalid_argument);
  // The bias needs one value per output, 3 here; a length matching the 4 inputs is rejected.
  EXPECT_THROW(linear(ones({2, 4}), ones({3, 4}), ones({4})), std::invalid_argument);
}

TEST(Addmm, ScalesTheProductAndTheAddend) {
  const Array c = random_array({4, 3}, float32, -1, 1, 61);
  const Array a = random_array({4, 5}, float32, -1, 1, 62);
  const Array b = random_array({5, 3}, float32, -1, 1, 63);
  Shape out_shape;
  const std::vector<double> product = reference_matmul(a, b, out_shape);
  const auto vc = c.to_vector<double>();
  std::vector<double> expected;
  // In the addmm call the factor of the product, 2.0, comes before the factor of the addend c,
  // 0.5.
  for (size_t i = 0; i < product.size(); ++i) expected.push_back(0.5 * vc[i] + 2.0 * product[i]);
  expect_close(addmm(c, a, b, 2.0f, 0.5f), {4, 3}, float32, expected, 4.0);
}

}  // namespace
}  // namespace tensor
