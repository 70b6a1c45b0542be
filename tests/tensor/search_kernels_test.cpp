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

// A row of random values (or all `rest`) with special values written in.
struct Row {
  size_t length;
  std::vector<std::pair<size_t, float>> set;
  std::optional<float> rest = std::nullopt;  // every other value; random when absent
};

std::vector<std::vector<float>> makeRows(const std::vector<Row>& rows) {
  std::vector<std::vector<float>> out;
  uint32_t seed = 1;
  for (const Row& row : rows) {
    const auto length = static_cast<int64_t>(row.length);
    std::vector<float> v = row.rest ? std::vector<float>(row.length, *row.rest)
                                    : testing::random_values(length, seed++);
    for (const auto& [index, value] : row.set) v[index] = value;
    out.push_back(v);
  }
  return out;
}

// The values rounded to bfloat16: their bits, and the rounded values as floats.
std::pair<std::vector<uint16_t>, std::vector<float>> roundedToBf16(const std::vector<float>& v) {
  std::vector<uint16_t> bits(v.size());
  std::vector<float> rounded(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    bits[i] = bfloat16_t(v[i]).bits;
    rounded[i] = std::bit_cast<float>(uint32_t{bits[i]} << 16);
  }
  return {bits, rounded};
}

// Rows with their winner, NaNs and ties in every part of the vector and chunk layout.
std::vector<std::vector<float>> specialRows() {
  return makeRows({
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
  });
}

TEST(SearchKernels, FirstMaximumMatchesTheScanOnEveryTarget) {
  const std::vector<std::vector<float>> rows = specialRows();
  testing::for_each_simd_target([&] {
    for (size_t r = 0; r < rows.size(); ++r) {
      const std::vector<float>& v = rows[r];
      EXPECT_EQ(kernels::first_maximum(v.data(), v.size()), referenceFirstMaximum(v))
          << "row " << r;
      // bfloat16: the same values rounded, against the scan of the rounded values.
      const auto [bits, rounded] = roundedToBf16(v);
      EXPECT_EQ(kernels::first_maximum_bf16(bits.data(), bits.size()),
                referenceFirstMaximum(rounded))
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

// Rows as long as a vocabulary are searched by the threads in pieces: the first maximum
// must still win across the pieces' borders.
TEST(SearchKernels, NanargmaxOfLongRowsMatchesTheScan) {
  constexpr size_t kVocab = 151936;
  const std::vector<std::vector<float>> rows = makeRows({
      {kVocab, {{kVocab - 1, 9.0f}}},
      {kVocab, {{20000, 9.0f}, {140000, 9.0f}}},  // a tie between pieces: the first wins
      {kVocab, {{9495, 9.0f}, {9496, 9.0f}}},     // a tie across a piece's border
      {kVocab, {{150000, 0.5f}, {3, NAN}}, -INFINITY},
      {kVocab, {{100, -0.0f}, {120000, 0.0f}}, -1.0f},
      {kVocab, {}, NAN},
      {kVocab, {{7, -INFINITY}}, -INFINITY},
      {32768, {{32767, 9.0f}}},
  });
  for (size_t r = 0; r < rows.size(); ++r) {
    const std::vector<float>& v = rows[r];
    const Shape shape{1, static_cast<int64_t>(v.size())};
    EXPECT_EQ(nanargmax(array(v, shape)).to_vector<uint32_t>()[0], referenceFirstMaximum(v))
        << "row " << r;
    const auto [bits, rounded] = roundedToBf16(v);
    const Array typed = astype(array(v, shape), bfloat16);
    EXPECT_EQ(nanargmax(typed).to_vector<uint32_t>()[0], referenceFirstMaximum(rounded))
        << "bfloat16 row " << r;
  }
}

}  // namespace
}  // namespace tensor
