// A pass of products shared by a team's threads against the one-pass products it cuts up.
#include "tensor/shared_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel_testing.h"
#include "tensor/array.h"
#include "tensor/parallel.h"
#include "tensor/quantized.h"

namespace tensor {
namespace {

using testing::random_values;

// Runs task(team) on a team of one thread (inside a parallel loop, where a team is its
// calling thread alone) or of every thread of the pool.
void run_team_of(int threads, std::function<void(Team&)> task) {
  if (threads > 1) {
    run_team(task);
    return;
  }
  parallel_for(2, int64_t{1} << 20, [&](int64_t begin, int64_t) {
    if (begin == 0) run_team(task);
  });
}

// A random [rows, cols] matrix quantized with `bits` bits and groups of `group_size`.
QuantizedMatrix random_matrix(int64_t rows, int64_t cols, int64_t group_size, int64_t bits,
                              uint32_t seed) {
  const auto [w, scales, biases] = quantize(
      array(random_values(rows * cols, seed), {rows, cols}, Dtype::bfloat16), group_size, bits);
  return QuantizedMatrix(w, scales, biases, group_size, bits);
}

// Two rounds of the pass (the second after reset(), on another x) on teams of one and of
// all threads write exactly what matmul_many computes, and each thread's read-ahead is
// the start of what its share reads.
TEST(SharedProducts, TeamsWriteExactlyTheOnePassProducts) {
  struct Case {
    std::vector<int64_t> rows;
    int64_t cols, group_size, bits, x_rows;
  };
  for (const Case& c : std::vector<Case>{{{200, 19}, 128, 64, 4, 1},
                                         {{48, 16, 37}, 256, 128, 8, 3},
                                         {{5}, 64, 32, 4, 2},
                                         {{70, 33}, 128, 64, 5, 1}}) {
    std::vector<QuantizedMatrix> matrices;
    for (size_t i = 0; i < c.rows.size(); ++i) {
      matrices.push_back(random_matrix(c.rows[i], c.cols, c.group_size, c.bits, 10 + i));
    }
    std::vector<const QuantizedMatrix*> pointers;
    for (const QuantizedMatrix& m : matrices) pointers.push_back(&m);
    if (!QuantizedMatrix::tiled_alike(pointers)) continue;  // this processor keeps them untiled
    for (const Dtype dtype : {Dtype::bfloat16, Dtype::float32}) {
      const Array x0 = array(random_values(c.x_rows * c.cols, 1), {c.x_rows, 1, c.cols}, dtype);
      const Array x1 = array(random_values(c.x_rows * c.cols, 2), {c.x_rows, 1, c.cols}, dtype);
      for (const int threads : {1, thread_count()}) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.rows.size()) +
                     " matrices, " + std::string(dtype_name(dtype)) + ", team of " +
                     std::to_string(threads));
        SharedProducts products(pointers);
        const auto outputs = [&] {
          std::vector<Array> outs;
          for (const QuantizedMatrix& m : matrices)
            outs.emplace_back(Shape{c.x_rows, 1, m.rows()}, dtype);
          return outs;
        };
        std::vector<Array> first = outputs(), second = outputs();
        constexpr size_t kMaxBytes = 4096;
        std::vector<ReadAhead> ahead(thread_count());
        run_team_of(threads, [&](Team& team) {
          ahead[team.thread()] = products.share_start(team, kMaxBytes);
          products.compute_part(team, x0, first);
          team.barrier();
          if (team.thread() == 0) products.reset();
          team.barrier();
          products.compute_part(team, x1, second);
        });
        const std::vector<Array> expected0 = QuantizedMatrix::matmul_many(x0, pointers),
                                 expected1 = QuantizedMatrix::matmul_many(x1, pointers);
        for (size_t i = 0; i < matrices.size(); ++i) {
          EXPECT_EQ(first[i].to_vector<float>(), expected0[i].to_vector<float>()) << "matrix " << i;
          EXPECT_EQ(second[i].to_vector<float>(), expected1[i].to_vector<float>())
              << "matrix " << i;
        }
        // Thread 0's share starts at the first matrix's first row tile.
        EXPECT_EQ(static_cast<size_t>(ahead[0].end - ahead[0].next),
                  std::min(kMaxBytes, matrices[0].nbytes()));
        for (int t = 1; t < threads; ++t) {
          EXPECT_LE(static_cast<size_t>(ahead[t].end - ahead[t].next), kMaxBytes) << t;
        }
      }
    }
  }
}

TEST(SharedProducts, MatricesNotTiledAlikeAreRefused) {
  const QuantizedMatrix a = random_matrix(16, 64, 64, 4, 1), b = random_matrix(16, 128, 64, 4, 2);
  using Matrices = std::vector<const QuantizedMatrix*>;
  EXPECT_THROW(SharedProducts(Matrices{}), std::invalid_argument);
  EXPECT_THROW(SharedProducts(Matrices{&a, &b}), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
