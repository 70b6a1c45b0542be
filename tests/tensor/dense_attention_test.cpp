// Unmasked bfloat16 attention, through the dense products where the processor has them,
// against softmax of products written as plain loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tensor/fast.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

// For each case the call's output is compared with a softmax computed in double, one query row at
// a time. The inputs have batch size 1 and no mask, and the value width may differ from the key
// width, as in the case with 7 and 5.
TEST(DenseAttention, Bfloat16AttentionEqualsThePlainLoop) {
  struct Case {
    int64_t heads, q_len, k_len, dim, value_dim;
  };
  const Case cases[] = {
      {1, 1, 1, 8, 8}, {3, 13, 13, 64, 64}, {2, 40, 104, 7, 5}, {4, 104, 26, 64, 32}};
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "heads " << c.heads << " q " << c.q_len << " k " << c.k_len
                                    << " dim " << c.dim << " value_dim " << c.value_dim);
    // Rounds the draws through bfloat16 and returns them as float32, so the plain loop multiplies
    // the values the call receives; the later astype to bfloat16 changes nothing.
    const auto values = [&](int64_t n) {
      std::vector<float> v(static_cast<size_t>(n));
      for (float& x : v) x = normal(rng);
      return astype(array(v, {n}), bfloat16).to_vector<float>();
    };
    // The three draws share rng and are made in this order, so reordering them, or the cases,
    // changes the data.
    const std::vector<float> q = values(c.heads * c.q_len * c.dim),
                             k = values(c.heads * c.k_len * c.dim),
                             v = values(c.heads * c.k_len * c.value_dim);
    const float scale = 1.0f / std::sqrt(float(c.dim));
    const Array out = fast::scaled_dot_product_attention(
        astype(array(q, {1, c.heads, c.q_len, c.dim}), bfloat16),
        astype(array(k, {1, c.heads, c.k_len, c.dim}), bfloat16),
        astype(array(v, {1, c.heads, c.k_len, c.value_dim}), bfloat16), scale);
    ASSERT_EQ(out.dtype(), bfloat16);
    const std::vector<float> got = out.to_vector<float>();
    for (int64_t h = 0; h < c.heads; ++h)
      for (int64_t i = 0; i < c.q_len; ++i) {
        std::vector<double> weights(static_cast<size_t>(c.k_len));
        double top = -1e300, total = 0;
        for (int64_t j = 0; j < c.k_len; ++j) {
          double dot = 0;
          for (int64_t d = 0; d < c.dim; ++d)
            dot += double(q[(h * c.q_len + i) * c.dim + d]) * k[(h * c.k_len + j) * c.dim + d];
          weights[size_t(j)] = dot * scale;
          top = std::max(top, weights[size_t(j)]);
        }
        // Subtracting the top score makes the largest exponent 0, so exp cannot overflow and total
        // is at least 1. The inner assignment replaces each score by its exponential before it is
        // added.
        for (double& w : weights) total += w = std::exp(w - top);
        for (int64_t d = 0; d < c.value_dim; ++d) {
          double want = 0;
          for (int64_t j = 0; j < c.k_len; ++j)
            want += weights[size_t(j)] / total * v[(h * c.k_len + j) * c.value_dim + d];
          // bfloat16 weights and result: a few roundings of 2^-9 of the largest value.
          ASSERT_NEAR(got[size_t((h * c.q_len + i) * c.value_dim + d)], want, 2e-2)
              << "head " << h << " row " << i << " column " << d;
        }
      }
  }
}

}  // namespace
}  // namespace tensor
