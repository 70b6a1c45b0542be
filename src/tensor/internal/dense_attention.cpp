/*
 * Turns each head's scores into weights row by row, then applies them to a transposed copy of the
 * values. Heads are split among threads, and each writes only its own slice of out.
 */
#include "tensor/internal/dense_attention.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor/dtype.h"
#include "tensor/internal/dense_product.h"
#include "tensor/internal/vector_math.h"
#include "tensor/parallel.h"

namespace tensor::kernels {

void dense_attention_bf16(const uint16_t* q, const uint16_t* k, const uint16_t* v, int64_t heads,
                          int64_t q_len, int64_t k_len, int64_t dim, int64_t value_dim, float scale,
                          float* out) {
  const int64_t work = q_len * k_len * (dim + value_dim);
  // Products inside this loop run on its thread alone (the pool is busy).
  parallel_for(heads, work, [&](int64_t begin, int64_t end) {
    // Scratch for one head, overwritten by the next head in this thread's range.
    std::vector<float> scores(size_t(q_len * k_len));
    std::vector<uint16_t> weights(scores.size()), values_t(size_t(value_dim * k_len));
    for (int64_t h = begin; h < end; ++h) {
      dense_product_rows(q + h * q_len * dim, q_len, dim, Dtype::bfloat16, k + h * k_len * dim,
                         k_len, nullptr, scores.data());
      for (int64_t i = 0; i < q_len; ++i) {
        float* row = scores.data() + i * k_len;
        for (int64_t j = 0; j < k_len; ++j) row[j] *= scale;
        // Subtracting the row's maximum keeps the exponentials from overflowing: scores 1000 and
        // 999 become 0 and -1. An empty row would have no maximum to read, hence k_len >= 1.
        const float top = *std::max_element(row, row + k_len);
        float total = 0;
        for (int64_t j = 0; j < k_len; ++j) total += row[j] = detail::vector_exp(row[j] - top);
        for (int64_t j = 0; j < k_len; ++j)
          weights[size_t(i * k_len + j)] = bfloat16_t(row[j] / total).bits;
      }
      const uint16_t* vh = v + h * k_len * value_dim;
      // The product takes dots with rows of its second operand, so each value column must become a
      // row: with value_dim 2 and k_len 3, vh[4] (j 2, d 0) moves to values_t[2].
      for (int64_t j = 0; j < k_len; ++j)
        for (int64_t d = 0; d < value_dim; ++d)
          values_t[size_t(d * k_len + j)] = vh[j * value_dim + d];
      dense_product_rows(weights.data(), q_len, k_len, Dtype::bfloat16, values_t.data(), value_dim,
                         nullptr, out + h * q_len * value_dim);
    }
  });
}

}  // namespace tensor::kernels
