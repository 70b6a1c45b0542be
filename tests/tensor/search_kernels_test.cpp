// The first-maximum search on every compiled SIMD target against the plain scan from
// -inf, on rows whose winner, NaNs and ties sit in every part of the vector and chunk
// layout, in float32 and in bfloat16.
#include "tensor/internal/search_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kernel_testing.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

// The scan the kernels must agree with: each value strictly above the best so far wins.
size_t referenceFirstMaximum(const std::vector<float>& v) {
  size_t best = 0;
  float bestValue = -INFINITY;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] > bestValue) {
      bestValue = v[i];
      best = i;
    }
  }
  return best;
}

// Rows of random values with special values written in: (length, {index, value}...).
std::vector<std::vector<float>> specialRows() {
  struct Row {
    size_t length;
    std::vector<std::pair<size_t, float>> set;
    std::optional<float> rest = std::nullopt;  // every other value; random when absent
  };
  const std::vector<Row> rows{
      {1, {}},
      {7, {{3, 9.0f}}},
      {17, {{16, 9.0f}}},
      {1025, {{1024, 9.0f}}},
      {3000, {{2999, 9.0f}, {5, 9.0f}}},    // tie: the first wins
      {3000, {{2000, 9.0f}, {1000, NAN}}},  // NaN never wins
      {3000, {{0, NAN}, {2500, 9.0f}}},     // not even at the start
      {300, {{100, -0.0f}, {200, 0.0f}}, -1.0f},
      {300, {{150, INFINITY}}},
      {300, {{10, NAN}, {20, -INFINITY}}, -INFINITY},
      {300, {}, NAN},  // all NaN
      {2050, {{2049, 0.5f}}, -INFINITY},
  };
  std::vector<std::vector<float>> out;
  uint32_t seed = 1;
  for (const Row& row : rows) {
    std::vector<float> v = row.rest ? std::vector<float>(row.length, *row.rest)
                                    : testing::random_values(static_cast<int64_t>(row.length), seed++);
    for (const auto& [index, value] : row.set) v[index] = value;
    out.push_back(v);
  }
  return out;
}

TEST(SearchKernels, FirstMaximumMatchesTheScanOnEveryTarget) {
  const std::vector<std::vector<float>> rows = specialRows();
  testing::for_each_simd_target([&] {
    for (size_t r = 0; r < rows.size(); ++r) {
      const std::vector<float>& v = rows[r];
      EXPECT_EQ(kernels::first_maximum(v.data(), v.size()), referenceFirstMaximum(v)) << "row " << r;
      // bfloat16: the same values rounded, against the scan of the rounded values.
      std::vector<uint16_t> bits(v.size());
      std::vector<float> rounded(v.size());
      for (size_t i = 0; i < v.size(); ++i) {
        bits[i] = bfloat16_t(v[i]).bits;
        rounded[i] = std::bit_cast<float>(uint32_t{bits[i]} << 16);
      }
      EXPECT_EQ(kernels::first_maximum_bf16(bits.data(), bits.size()), referenceFirstMaximum(rounded))
          << "bfloat16 row " << r;
    }
  });
}

TEST(SearchKernels, NanargmaxTakesEachRowOfTheLastAxis) {
  const Array a = array({1.0f, 3.0f, NAN, 3.0f, NAN, -2.0f, -INFINITY, -1.0f}, {2, 4});
  for (const Array& typed : {a, astype(a, bfloat16)}) {
    const Array indices = nanargmax(typed);
    EXPECT_EQ(indices.shape(), Shape{2});
    EXPECT_EQ(indices.to_vector<uint32_t>(), (std::vector<uint32_t>{1, 3}));
  }
  EXPECT_THROW(nanargmax(array({1, 2}, {2}, int32)), std::invalid_argument);
  EXPECT_THROW(nanargmax(zeros({2, 0})), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
