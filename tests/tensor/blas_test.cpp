// tensor::sgemm against a plain triple loop: rows or columns split among the threads, one
// row, empty depth, row strides wider than the rows, and beta.
#include "tensor/blas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kernel_testing.h"

namespace tensor {
namespace {

using testing::random_values;

struct SgemmCase {
  bool transpose_b;
  int64_t m, n, k;
  float beta;
};

// sgemm shares the product among the threads; sgemm_serial makes one call on this one.
class Sgemm : public ::testing::TestWithParam<decltype(&sgemm)> {};
INSTANTIATE_TEST_SUITE_P(BothForms, Sgemm, ::testing::Values(&sgemm, &sgemm_serial));

TEST_P(Sgemm, MatchesTripleLoop) {
  constexpr int64_t kPad = 3;  // every row stride is wider than its row
  for (const SgemmCase c : std::vector<SgemmCase>{{true, 100, 7, 33, 0.0f},
                                                  {false, 100, 7, 33, 0.5f},
                                                  {true, 3, 300, 17, 0.0f},
                                                  {false, 3, 300, 17, 1.0f},
                                                  {true, 1, 500, 64, 0.0f},
                                                  {false, 1, 500, 64, 0.25f},
                                                  {false, 40, 40, 0, 0.0f},
                                                  {true, 40, 40, 0, 0.5f},
                                                  {true, 257, 129, 65, 0.0f}}) {
    SCOPED_TRACE(std::string(c.transpose_b ? "B^T" : "B") + " m " + std::to_string(c.m) + " n " +
                 std::to_string(c.n) + " k " + std::to_string(c.k) + " beta " +
                 std::to_string(c.beta));
    const int64_t lda = c.k + kPad, ldb = (c.transpose_b ? c.k : c.n) + kPad, ldc = c.n + kPad;
    const auto a = random_values(c.m * lda, 1);
    const auto b = random_values((c.transpose_b ? c.n : c.k) * ldb, 2);
    auto out = random_values(c.m * ldc, 3);
    // beta = 0 must overwrite whatever C held, NaN included.
    if (c.beta == 0.0f) out.assign(out.size(), std::numeric_limits<float>::quiet_NaN());
    const auto before = out;
    GetParam()(c.transpose_b, c.m, c.n, c.k, 0.75f, a.data(), lda, b.data(), ldb, c.beta,
               out.data(), ldc);
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < ldc; ++j) {
        const size_t at = static_cast<size_t>(i * ldc + j);
        if (j >= c.n) {  // the padding of C stays as it was
          ASSERT_TRUE(std::isnan(out[at]) ? std::isnan(before[at]) : out[at] == before[at]);
          continue;
        }
        double sum = 0;
        for (int64_t l = 0; l < c.k; ++l) {
          const float bv = c.transpose_b ? b[static_cast<size_t>(j * ldb + l)]
                                         : b[static_cast<size_t>(l * ldb + j)];
          sum += double(a[static_cast<size_t>(i * lda + l)]) * bv;
        }
        const double expected = 0.75 * sum + (c.beta == 0.0f ? 0.0 : c.beta * before[at]);
        ASSERT_NEAR(out[at], expected, 1e-4 * (1.0 + std::abs(expected)))
            << "at " << i << ", " << j;
      }
    }
  }
}

}  // namespace
}  // namespace tensor
