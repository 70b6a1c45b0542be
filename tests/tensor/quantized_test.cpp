#include "tensor/quantized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "kernel_testing.h"
#include "tensor/array.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"

namespace tensor {
namespace {

using testing::random_values;

// Plain references: the packed row is read bit by bit as a little-endian stream.
uint32_t reference_value(const std::vector<uint32_t>& words, int64_t first_word, int64_t i,
                         int bits) {
  uint32_t q = 0;
  for (int b = 0; b < bits; ++b) {
    const int64_t bit = i * bits + b;
    const uint32_t word = words[first_word + bit / 32];
    q |= ((word >> (bit % 32)) & 1u) << b;
  }
  return q;
}

struct Packed {
  Array weight, scales, biases;
  int64_t rows, cols;
  int group_size, bits;
};

// The float matrix a packed matrix stands for, computed with the reference reader.
std::vector<double> reference_dequantize(const Packed& p) {
  const auto words = p.weight.to_vector<uint32_t>();
  const auto scales = p.scales.to_vector<float>();
  const auto biases = p.biases.to_vector<float>();
  const int64_t row_words = p.cols * p.bits / 32, groups = p.cols / p.group_size;
  std::vector<double> out(p.rows * p.cols);
  for (int64_t r = 0; r < p.rows; ++r) {
    for (int64_t c = 0; c < p.cols; ++c) {
      const int64_t g = r * groups + c / p.group_size;
      out[r * p.cols + c] =
          double(scales[g]) * reference_value(words, r * row_words, c, p.bits) + biases[g];
    }
  }
  return out;
}

// Random packed words with random scales and biases.
Packed random_packed(int64_t rows, int64_t cols, int group_size, int bits, Dtype params,
                     uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> scale(0.001f, 0.05f), bias(-0.5f, 0.5f);
  std::vector<uint32_t> words(rows * cols * bits / 32);
  for (auto& w : words) w = static_cast<uint32_t>(rng());
  std::vector<float> s(rows * cols / group_size), b(s.size());
  for (auto& v : s) v = scale(rng);
  for (auto& v : b) v = bias(rng);
  const Shape param_shape{rows, cols / group_size};
  return {array(words, {rows, cols * bits / 32}),
          array(s, param_shape, params),
          array(b, param_shape, params),
          rows,
          cols,
          group_size,
          bits};
}

TEST(Quantized, PackingPutsValueJOfAWordInItsBitsAndStreamsOddWidths) {
  // 4 bits: word 0x76543210 holds 0..7; 5 bits: a pack of 8 values in 40 bits.
  struct Case {
    int bits;
    std::vector<uint32_t> words;
    std::vector<float> expected;
  };
  const std::vector<Case> cases = {
      {4, {0x76543210u, 0xfedcba98u, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {8, {0x03020100u, 0xff000004u, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 0, 0, 255}},
      // values 1, 2, 3, ... of 5 bits: 1 | 2<<5 | 3<<10 | 4<<15 | 5<<20 | 6<<25 | 7<<30 ...
      {5,
       {1u | 2u << 5 | 3u << 10 | 4u << 15 | 5u << 20 | 6u << 25 | 7u << 30, (7u >> 2) | (8u << 3),
        0, 0, 0},
       {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const int64_t cols = static_cast<int64_t>(c.words.size()) * 32 / c.bits;
    const Array w = array(c.words, {1, static_cast<int64_t>(c.words.size())});
    const Array ones_ = full({1, cols / 32}, 1.0f, Dtype::bfloat16);
    const Array zero = zeros({1, cols / 32}, Dtype::bfloat16);
    const auto values = dequantize(w, ones_, zero, 32, c.bits).to_vector<float>();
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(values[i], c.expected[i]) << i;
  }
}

TEST(Quantized, RoundTripStaysWithinHalfAStepForEveryWidthAndGroup) {
  for (const int bits : kQuantizedBits) {
    for (const int group : kQuantizedGroupSizes) {
      for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
        SCOPED_TRACE(::testing::Message()
                     << bits << " bits, group " << group << ", " << dtype_name(dtype));
        const int64_t rows = 3, cols = 2 * group;
        const Array w = array(random_values(rows * cols, bits * group), {rows, cols}, dtype);
        const auto [packed, scales, biases] = quantize(w, group, bits);
        ASSERT_EQ(packed.shape(), (Shape{rows, cols * bits / 32}));
        ASSERT_EQ(scales.shape(), (Shape{rows, cols / group}));
        ASSERT_EQ(scales.dtype(), dtype);
        const Packed p{packed, scales, biases, rows, cols, group, bits};
        const auto reference = reference_dequantize(p);
        const auto restored = dequantize(packed, scales, biases, group, bits).to_vector<float>();
        const auto original = w.to_vector<float>();
        const auto s = scales.to_vector<float>();
        for (int64_t i = 0; i < rows * cols; ++i) {
          const float step = s[i / cols * (cols / group) + (i % cols) / group];
          // The result is rounded to the scales' dtype.
          const double rounding = dtype == Dtype::bfloat16 ? std::abs(reference[i]) / 256 : 1e-6;
          EXPECT_NEAR(restored[i], reference[i], 1e-2 * step + rounding) << i;
          EXPECT_LE(std::abs(restored[i] - original[i]),
                    0.51f * step + 1e-2f * std::abs(original[i]))
              << i;
        }
      }
    }
  }
}

TEST(Quantized, ConstantGroupIsExact) {
  const Array w = full({2, 64}, -0.75f);
  const auto [packed, scales, biases] = quantize(w, 64, 4);
  for (const float v : dequantize(packed, scales, biases, 64, 4).to_vector<float>()) {
    EXPECT_EQ(v, -0.75f);
  }
}

struct MatmulCase {
  int64_t m, rows, cols;  // x [m, k]; the packed matrix is [rows, cols]
  int group_size;
};

// Odd row counts, one-row and empty products, rows shorter than one SIMD block, K
// longer than one pass of the tiled kernel, and one-row products over more rows than the
// one-row kernels prefetch ahead.
const std::vector<MatmulCase> kMatmulCases = {
    {1, 7, 32, 32},   {1, 13, 160, 32}, {1, 5, 384, 128}, {3, 9, 192, 64}, {5, 17, 1184, 32},
    {6, 4, 128, 128}, {1, 1, 2176, 64}, {9, 11, 256, 64}, {0, 3, 64, 64},  {1, 77, 1088, 64},
};

TEST(Quantized, MatmulMatchesDequantizedProductOnEveryTarget) {
  testing::for_each_simd_target([] {
    for (const int bits : kQuantizedBits) {
      for (const MatmulCase& c : kMatmulCases) {
        for (const bool transpose : {true, false}) {
          for (const Dtype dtype : {Dtype::float32, Dtype::bfloat16}) {
            SCOPED_TRACE(::testing::Message()
                         << bits << " bits, m " << c.m << ", [" << c.rows << " x " << c.cols
                         << "], group " << c.group_size << (transpose ? ", transposed, " : ", ")
                         << dtype_name(dtype));
            const Packed p =
                random_packed(c.rows, c.cols, c.group_size, bits,
                              dtype == Dtype::float32 ? Dtype::float32 : Dtype::bfloat16,
                              static_cast<uint32_t>(c.rows * 131 + bits));
            const int64_t k = transpose ? c.cols : c.rows, n = transpose ? c.rows : c.cols;
            const Array x =
                array(random_values(c.m * k, static_cast<uint32_t>(k)), {c.m, k}, dtype);
            const Array y =
                quantized_matmul(x, p.weight, p.scales, p.biases, transpose, c.group_size, bits);
            ASSERT_EQ(y.shape(), (Shape{c.m, n}));
            ASSERT_EQ(y.dtype(), dtype);
            const auto deq = reference_dequantize(p);
            const auto xv = x.to_vector<float>();
            const auto yv = y.to_vector<float>();
            const double rel = dtype == Dtype::float32 ? 1e-4 : 1e-2;
            for (int64_t i = 0; i < c.m; ++i) {
              for (int64_t j = 0; j < n; ++j) {
                double sum = 0, magnitude = 0;
                for (int64_t t = 0; t < k; ++t) {
                  const double wv = transpose ? deq[j * c.cols + t] : deq[t * c.cols + j];
                  sum += xv[i * k + t] * wv;
                  magnitude += std::abs(xv[i * k + t] * wv);
                }
                ASSERT_NEAR(yv[i * n + j], sum, rel * magnitude + 1e-5) << i << ", " << j;
              }
            }
          }
        }
      }
    }
  });
}

// Checks y [m, rows] against x [m, cols] @ deq.T, where each value of x may have been coded
// per group with two bytes scaled to the group's largest magnitude: each value is then off
// by at most 1/65024 of that magnitude, and the float sums by 1e-5 of their magnitude.
void expect_coded_product(const std::vector<float>& xv, const std::vector<float>& y,
                          const std::vector<double>& deq, int64_t rows, int64_t cols, int group) {
  const auto m = static_cast<int64_t>(xv.size()) / cols;
  for (int64_t i = 0; i < m; ++i) {
    const float* x = xv.data() + i * cols;
    std::vector<double> largest(cols / group, 0.0);
    for (int64_t t = 0; t < cols; ++t) {
      largest[t / group] = std::max(largest[t / group], double(std::abs(x[t])));
    }
    for (int64_t j = 0; j < rows; ++j) {
      double sum = 0, magnitude = 0, coding = 0;
      for (int64_t t = 0; t < cols; ++t) {
        const double wv = deq[j * cols + t];
        sum += x[t] * wv;
        magnitude += std::abs(x[t] * wv);
        coding += largest[t / group] / 65024 * std::abs(wv);
      }
      ASSERT_NEAR(y[i * rows + j], sum, coding + 1e-5 * magnitude) << i << ", " << j;
    }
  }
}

// Activations whose groups are zeros, one large outlier and tiny values, as far as a row
// has groups: the coding bound must hold for each.
std::vector<float> uneven_activations(int64_t m, int64_t cols, int64_t group, uint32_t seed) {
  std::vector<float> xv = random_values(m * cols, seed);
  for (int64_t i = 0; i < m; ++i) {
    float* x = xv.data() + i * cols;
    if (cols >= 3 * group) std::fill(x, x + group, 0.0f);  // group 0: zeros
    x[std::min(group, cols - group) + 5] = 1000.0f;        // an outlier
    for (int64_t t = 2 * group; t < std::min(3 * group, cols); ++t) x[t] *= 1e-6f;  // tiny
  }
  return xv;
}

// One activation row may be coded per group (see expect_coded_product).
TEST(Quantized, OneRowProductErrsAtMostAStepOfEachGroupsLargestValue) {
  testing::for_each_simd_target([] {
    for (const int bits : {4, 5, 8}) {
      SCOPED_TRACE(::testing::Message() << bits << " bits");
      const int64_t rows = 21, cols = 256, group = 64;
      const Packed p = random_packed(rows, cols, group, bits, Dtype::bfloat16, 5);
      const std::vector<float> xv = uneven_activations(1, cols, group, 6);
      const auto y =
          quantized_matmul(array(xv, {1, cols}), p.weight, p.scales, p.biases, true, group, bits)
              .to_vector<float>();
      expect_coded_product(xv, y, reference_dequantize(p), rows, cols, group);
    }
  });
}

// An infinite or NaN activation must not disappear into a finite result, whatever coding
// the one-row product gives the activations.
TEST(Quantized, NonFiniteActivationGivesNoFiniteOutput) {
  testing::for_each_simd_target([] {
    for (const int bits : {4, 5, 8}) {
      const Packed p = random_packed(19, 256, 64, bits, Dtype::bfloat16, 8);
      for (const float bad : {INFINITY, -INFINITY, NAN}) {
        std::vector<float> xv = random_values(256, 9);
        xv[70] = bad;
        const auto y =
            quantized_matmul(array(xv, {1, 256}), p.weight, p.scales, p.biases, true, 64, bits)
                .to_vector<float>();
        for (size_t j = 0; j < y.size(); ++j) {
          EXPECT_FALSE(std::isfinite(y[j])) << bits << " bits, " << bad << ", " << j;
        }
      }
    }
  });
}

TEST(Quantized, BatchedActivationsKeepTheirLeadingAxes) {
  const Packed p = random_packed(6, 64, 64, 4, Dtype::bfloat16, 1);
  const Array x = array(random_values(2 * 3 * 64, 2), {2, 3, 64});
  const Array y = quantized_matmul(x, p.weight, p.scales, p.biases, true, 64, 4);
  EXPECT_EQ(y.shape(), (Shape{2, 3, 6}));
}

// Rows around the tile height of 16, every group size, one and several activation rows.
struct PreparedCase {
  int64_t m, rows, cols;
  int group_size;
};
constexpr PreparedCase kPreparedCases[] = {
    {1, 1, 64, 64},   {1, 15, 256, 32},  {3, 16, 256, 128},  {1, 17, 384, 64},
    {5, 33, 128, 32}, {2, 77, 1024, 64}, {1, 160, 512, 128}, {9, 20, 256, 64},
};

TEST(QuantizedMatrix, KeepsTheValuesAndProductsOfItsArrays) {
  for (const int bits : kQuantizedBits) {
    for (const PreparedCase& c : kPreparedCases) {
      for (const Dtype params : {Dtype::bfloat16, Dtype::float32}) {
        SCOPED_TRACE(::testing::Message()
                     << bits << " bits, m " << c.m << ", [" << c.rows << " x " << c.cols
                     << "], group " << c.group_size << ", " << dtype_name(params) << " parameters");
        const Packed p = random_packed(c.rows, c.cols, c.group_size, bits, params,
                                       static_cast<uint32_t>(c.rows * 7 + bits));
        const QuantizedMatrix w(p.weight, p.scales, p.biases, c.group_size, bits);
        EXPECT_EQ(w.rows(), c.rows);
        EXPECT_EQ(w.cols(), c.cols);
        const auto values =
            dequantize(p.weight, p.scales, p.biases, c.group_size, bits).to_vector<float>();
        EXPECT_EQ(w.dequantize().to_vector<float>(), values);
        // An embedding lookup: the last row, the first, the last again counted from the end.
        const std::vector<int32_t> picks{static_cast<int32_t>(c.rows - 1), 0, -1};
        const Array rows = w.dequantize_rows(array(picks, {1, 3}));
        ASSERT_EQ(rows.shape(), (Shape{1, 3, c.cols}));
        const auto row_values = rows.to_vector<float>();
        for (size_t i = 0; i < picks.size(); ++i) {
          const int64_t row = picks[i] < 0 ? picks[i] + c.rows : picks[i];
          EXPECT_TRUE(std::equal(row_values.begin() + i * c.cols,
                                 row_values.begin() + (i + 1) * c.cols,
                                 values.begin() + row * c.cols))
              << "row " << picks[i];
        }
        const std::vector<float> xv =
            uneven_activations(c.m, c.cols, c.group_size, static_cast<uint32_t>(c.cols));
        const Array y = w.matmul(array(xv, {c.m, c.cols}));
        ASSERT_EQ(y.shape(), (Shape{c.m, c.rows}));
        expect_coded_product(xv, y.to_vector<float>(), reference_dequantize(p), c.rows, c.cols,
                             c.group_size);
      }
    }
  }
}

// Each row of x stands alone: a non-finite value spoils every output of its own row only.
TEST(QuantizedMatrix, NonFiniteActivationSpoilsOnlyItsRow) {
  for (const int bits : {4, 5, 8}) {
    const Packed p = random_packed(19, 256, 64, bits, Dtype::bfloat16, 8);
    const QuantizedMatrix w(p.weight, p.scales, p.biases, 64, bits);
    for (const float bad : {INFINITY, -INFINITY, NAN}) {
      std::vector<float> xv = random_values(2 * 256, 9);
      xv[70] = bad;
      const auto y = w.matmul(array(xv, {2, 256})).to_vector<float>();
      for (size_t j = 0; j < y.size(); ++j) {
        EXPECT_EQ(std::isfinite(y[j]), j >= 19) << bits << " bits, " << bad << ", " << j;
      }
    }
  }
}

// Tiled products take four rows of x at a time, then single rows, and with many rows two
// row tiles together (which needs pieces of work of several row tiles: a large matrix).
// Each row gets exactly what it gets alone. (Other kernels may pick another method for
// several rows, which rounds differently; the tolerance tests above cover them.)
TEST(QuantizedMatrix, TiledRowsTogetherGiveWhatEachGivesAlone) {
  for (const int bits : {4, 5, 8}) {
    for (const int group : {32, 64, 128}) {
      constexpr int64_t kRows = 2085;
      const Packed p = random_packed(kRows, 256, group, bits, Dtype::bfloat16, 11);
      const QuantizedMatrix w(p.weight, p.scales, p.biases, group, bits);
      if (!w.tiled()) continue;  // this processor keeps these matrices untiled
      for (const int64_t m : {7, 17}) {
        const Array x = array(random_values(m * 256, 12), {m, 256});
        const auto together = w.matmul(x).to_vector<float>();
        for (int64_t i = 0; i < m; ++i) {
          const auto alone = w.matmul(slice_axis(x, 0, i, i + 1)).to_vector<float>();
          EXPECT_TRUE(std::equal(alone.begin(), alone.end(), together.begin() + i * kRows))
              << bits << " bits, group " << group << ", " << m << " rows, row " << i;
        }
      }
    }
  }
}

// bfloat16 rows are coded as they are and the results rounded once: exactly the float32
// product of the widened rows, rounded to bfloat16.
TEST(QuantizedMatrix, Bfloat16RowsGiveTheFloat32ProductRounded) {
  for (const int bits : {4, 5, 8}) {
    const Packed p = random_packed(37, 256, 64, bits, Dtype::bfloat16, 13);
    const QuantizedMatrix w(p.weight, p.scales, p.biases, 64, bits);
    for (const int64_t m : {1, 6}) {
      const Array x = array(random_values(m * 256, 14), {m, 256}, Dtype::bfloat16);
      const Array y = w.matmul(x);
      EXPECT_EQ(y.dtype(), Dtype::bfloat16);
      EXPECT_EQ(y.to_vector<float>(),
                astype(w.matmul(astype(x, Dtype::float32)), Dtype::bfloat16).to_vector<float>())
          << bits << " bits, " << m << " rows";
    }
  }
}

TEST(QuantizedMatrix, ManyMatricesInOnePassGiveWhatEachGivesAlone) {
  for (const int bits : {3, 4, 5, 8}) {
    // Row counts that fill whole tiles and that do not; one matrix with other parameters
    // makes the pass fall back to one product each.
    const Packed a = random_packed(48, 128, 64, bits, Dtype::bfloat16, 1),
                 b = random_packed(19, 128, 64, bits, Dtype::bfloat16, 2),
                 c = random_packed(5, 128, 64, bits, Dtype::float32, 3);
    const QuantizedMatrix wa(a.weight, a.scales, a.biases, 64, bits),
        wb(b.weight, b.scales, b.biases, 64, bits), wc(c.weight, c.scales, c.biases, 64, bits);
    const Array x = array(random_values(3 * 128, 4), {3, 1, 128}, Dtype::bfloat16);
    for (const std::vector<const QuantizedMatrix*>& group :
         {std::vector<const QuantizedMatrix*>{&wa, &wb}, {&wb, &wa, &wb}, {&wa, &wc}}) {
      const std::vector<Array> together = QuantizedMatrix::matmul_many(x, group);
      ASSERT_EQ(together.size(), group.size());
      for (size_t i = 0; i < group.size(); ++i) {
        EXPECT_EQ(together[i].shape(), (Shape{3, 1, group[i]->rows()}));
        EXPECT_EQ(together[i].dtype(), Dtype::bfloat16);
        EXPECT_EQ(together[i].to_vector<float>(), group[i]->matmul(x).to_vector<float>())
            << bits << " bits, matrix " << i;
      }
    }
  }
}

// A team's threads each computing the tiles their shared loop hands them write together
// exactly the one-pass products.
TEST(QuantizedMatrix, TeamPartsTogetherGiveTheOnePassProducts) {
  for (const int bits : {4, 5, 8}) {
    const Packed a = random_packed(200, 128, 64, bits, Dtype::bfloat16, 5),
                 b = random_packed(19, 128, 64, bits, Dtype::bfloat16, 6);
    const QuantizedMatrix wa(a.weight, a.scales, a.biases, 64, bits),
        wb(b.weight, b.scales, b.biases, 64, bits);
    const std::vector<const QuantizedMatrix*> group{&wa, &wb};
    if (!QuantizedMatrix::tiled_alike(group)) continue;  // this processor keeps them untiled
    for (const Dtype dtype : {Dtype::bfloat16, Dtype::float32}) {
      const Array x = array(random_values(3 * 128, 7), {3, 1, 128}, dtype);
      std::vector<Array> outs{Array({3, 1, 200}, dtype), Array({3, 1, 19}, dtype)};
      SharedLoop tiles(QuantizedMatrix::row_tiles(group), 1);
      EXPECT_EQ(QuantizedMatrix::row_tiles(group), 13 + 2);
      // The bytes from a row tile to the end of its matrix: what a share starting there
      // reads first.
      const std::span<const uint8_t> all = QuantizedMatrix::tile_bytes_from(group, 0);
      const std::span<const uint8_t> last = QuantizedMatrix::tile_bytes_from(group, 12);
      EXPECT_EQ(all.size(), wa.nbytes());
      EXPECT_EQ(last.data(), all.data() + 12 * (wa.nbytes() / 13));
      EXPECT_EQ(last.size(), wa.nbytes() / 13);
      EXPECT_EQ(QuantizedMatrix::tile_bytes_from(group, 13).size(), wb.nbytes());
      EXPECT_EQ(QuantizedMatrix::tile_bytes_from(group, 15).size(), 0u);
      run_team([&](Team& team) {
        Ranges mine = tiles.ranges(team);
        QuantizedMatrix::matmul_part(x, group, outs, mine);
      });
      const std::vector<Array> expected = QuantizedMatrix::matmul_many(x, group);
      for (size_t i = 0; i < group.size(); ++i) {
        EXPECT_EQ(outs[i].to_vector<float>(), expected[i].to_vector<float>())
            << bits << " bits, " << dtype_name(dtype) << ", matrix " << i;
      }
    }
  }
}

// A matrix destroyed, assigned to or moved from counts as a change; a copy made does not.
TEST(QuantizedMatrix, ChangesCountEveryMatrixWhoseValuesEnd) {
  const Packed p = random_packed(20, 64, 64, 4, Dtype::bfloat16, 4);
  std::optional<QuantizedMatrix> w(std::in_place, p.weight, p.scales, p.biases, 64, 4);
  const uint64_t start = QuantizedMatrix::changes();
  QuantizedMatrix copy = *w;
  EXPECT_EQ(QuantizedMatrix::changes(), start);
  copy = *w;
  EXPECT_EQ(QuantizedMatrix::changes(), start + 1);
  const QuantizedMatrix moved = std::move(copy);
  EXPECT_EQ(QuantizedMatrix::changes(), start + 2);
  w.reset();
  EXPECT_EQ(QuantizedMatrix::changes(), start + 3);
}

TEST(QuantizedMatrix, RowOutsideTheMatrixIsOutOfRange) {
  const Packed p = random_packed(20, 64, 64, 4, Dtype::bfloat16, 4);
  const QuantizedMatrix w(p.weight, p.scales, p.biases, 64, 4);
  for (const int32_t row : {20, -21}) {
    EXPECT_THROW(w.dequantize_rows(array(std::vector<int32_t>{row}, {1})), std::out_of_range)
        << row;
  }
}

TEST(QuantizedMatrix, BfloatActivationsAndLeadingAxesKeepTheirShapeAndType) {
  const Packed p = random_packed(6, 64, 64, 4, Dtype::bfloat16, 1);
  const QuantizedMatrix w(p.weight, p.scales, p.biases, 64, 4);
  const Array y = w.matmul(array(random_values(2 * 3 * 64, 2), {2, 3, 64}, Dtype::bfloat16));
  EXPECT_EQ(y.shape(), (Shape{2, 3, 6}));
  EXPECT_EQ(y.dtype(), Dtype::bfloat16);
  EXPECT_EQ(w.matmul(zeros({0, 64})).shape(), (Shape{0, 6}));
}

TEST(Quantized, RejectsBadLayoutsWithTheShapes) {
  const Packed p = random_packed(4, 64, 32, 4, Dtype::bfloat16, 3);
  const Array x = zeros({2, 64});
  struct Case {
    std::function<void()> call;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[&] { quantized_matmul(x, p.weight, p.scales, p.biases, true, 32, 7); },
       "[quantized_matmul] bits must be one of 3, 4, 5, 6, 8, got 7"},
      {[&] { quantized_matmul(x, p.weight, p.scales, p.biases, true, 16, 4); },
       "[quantized_matmul] group_size must be one of 32, 64, 128, got 16"},
      {[&] { quantized_matmul(x, p.weight, p.scales, p.biases, true, 64, 4); },
       "needs scales and biases [4, 1], got [4, 2] and [4, 2]"},
      {[&] {
         quantized_matmul(zeros({2, 65}), p.weight, p.scales, p.biases, true, 32, 4);
       },
       "[quantized_matmul] x [2, 65] does not match the weight [4, 8]"},
      {[&] { QuantizedMatrix(p.weight, p.scales, p.biases, 64, 4); },
       "[QuantizedMatrix] weight [4, 8] with 4 bits and groups of 64 needs scales and biases"},
      {[&] {
         QuantizedMatrix(p.weight, p.scales, p.biases, 32, 4).matmul(zeros({2, 65}));
       },
       "[quantized_matmul] x [2, 65] does not match the weight [4, 8] (4 bits, transposed)"},
      {[&] {
         quantize(zeros({2, 48}), 32, 4);
       },
       "[quantize] the last axis of [2, 48] must be a multiple of the group size 32"},
      {[&] {
         quantize(full({1, 32}, NAN), 32, 4);
       },
       "holds a non-finite value"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "no error for " << c.expected;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tensor
