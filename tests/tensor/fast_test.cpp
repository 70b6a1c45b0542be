/*
 * Tests the normalisation, rotation, gating and attention kernels in three ways. Plain loops in
 * double give a reference within a tolerance; float32 results rounded to bfloat16, or the separate
 * operations, give one that must match bit for bit; and the variants that write into a buffer or
 * split the work must reproduce the matching part of the whole result. Most bodies run inside
 * for_each_simd_target, so inputs and references are rebuilt for each target. Checks for rejected
 * arguments mostly stand outside that loop.
 */
#include "tensor/fast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "kernel_testing.h"
#include "tensor/array.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"

namespace tensor {
namespace {

using testing::random_values;

// Values as the kernel sees them: rounded to dtype.
std::vector<float> rounded(const std::vector<float>& v, Dtype dtype) {
  // Converts to dtype and back to float32, so a reference loop works on the values the kernel
  // receives. Rounding a second time when the array is built changes nothing.
  return array(v, {static_cast<int64_t>(v.size())}, dtype).to_vector<float>();
}

void expect_close(const std::vector<float>& actual, const std::vector<double>& expected,
                  Dtype dtype, double tolerance = 1e-4) {
  ASSERT_EQ(actual.size(), expected.size());
  // The tolerance argument applies to float32 only; bfloat16 results get a fixed 1e-2, since their
  // step alone is up to 2^-7 of the value. The bound is relative for large values and absolute
  // near zero.
  const double rel = dtype == Dtype::float32 ? tolerance : 1e-2;
  for (size_t i = 0; i < actual.size(); ++i) {
    ASSERT_NEAR(actual[i], expected[i], rel * (1.0 + std::abs(expected[i]))) << "element " << i;
  }
}

// One input of rows x dim. The weight and the bias can each be absent, which the reference treats
// as a factor of 1 and an addend of 0; the bias is used by layer_norm only.
struct NormCase {
  int64_t rows, dim;
  bool with_weight, with_bias;
  Dtype dtype;
};

// With dim 1 the layer norm's variance is 0, so eps alone keeps the division finite. Widths such
// as 17 and 33 leave a remainder after power-of-two vectors, and 0 rows must give an empty result.
const std::vector<NormCase> kNormCases = {
    {1, 1, true, true, Dtype::float32},     {3, 17, true, false, Dtype::float32},
    {5, 1024, false, true, Dtype::float32}, {2, 33, false, false, Dtype::float32},
    {4, 128, true, true, Dtype::bfloat16},  {0, 8, true, true, Dtype::float32},
};

TEST(FastNorms, RmsAndLayerNormMatchPlainLoopsOnEveryTarget) {
  testing::for_each_simd_target([] {
    for (const NormCase& c : kNormCases) {
      SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.dim << " " << dtype_name(c.dtype));
      const auto xv = rounded(random_values(c.rows * c.dim, 7, 2.0f), c.dtype);
      const auto wv = rounded(random_values(c.dim, 8), c.dtype);
      const auto bv = rounded(random_values(c.dim, 9), c.dtype);
      const Array x = array(xv, {c.rows, c.dim}, c.dtype);
      const std::optional<Array> w =
          c.with_weight ? std::optional(array(wv, {c.dim}, c.dtype)) : std::nullopt;
      const std::optional<Array> b =
          c.with_bias ? std::optional(array(bv, {c.dim}, c.dtype)) : std::nullopt;
      const float eps = 1e-5f;
      std::vector<double> rms(xv.size()), layer(xv.size());
      for (int64_t r = 0; r < c.rows; ++r) {
        double sum = 0, squares = 0;
        // The mean has to be complete before the deviations can be summed, hence two passes over
        // the row.
        for (int64_t i = 0; i < c.dim; ++i) sum += xv[r * c.dim + i];
        const double mean = sum / c.dim;
        double variance = 0;
        for (int64_t i = 0; i < c.dim; ++i) {
          const double x_i = xv[r * c.dim + i];
          squares += x_i * x_i;
          variance += (x_i - mean) * (x_i - mean);
        }
        // The variance is divided by dim, not dim - 1, so a row of one element gives 0 and not 0 /
        // 0.
        variance /= c.dim;
        for (int64_t i = 0; i < c.dim; ++i) {
          const double x_i = xv[r * c.dim + i];
          // eps is added under the root, to the mean of the squares. For a row 3, 4 that mean is
          // (9 + 16) / 2 = 12.5, so the first element becomes about 3 / 3.5355 = 0.8485 before the
          // weight.
          rms[r * c.dim + i] =
              x_i / std::sqrt(squares / c.dim + eps) * (c.with_weight ? wv[i] : 1.0);
          layer[r * c.dim + i] =
              (x_i - mean) / std::sqrt(variance + eps) * (c.with_weight ? wv[i] : 1.0) +
              (c.with_bias ? bv[i] : 0.0);
        }
      }
      const Array y = fast::rms_norm(x, w, eps);
      EXPECT_EQ(y.dtype(), c.dtype);
      expect_close(y.to_vector<float>(), rms, c.dtype);
      expect_close(fast::layer_norm(x, w, b, eps).to_vector<float>(), layer, c.dtype);
    }
  });
}

// dims is the part of the last axis that is rotated, and it may be smaller than the axis: in the
// shape ending in 40 only the first 24 elements turn.
struct RopeCase {
  Shape shape;  // [..., length, dim]
  int dims;
  bool traditional;
  float base, scale;
  int offset;
  Dtype dtype;
};

const std::vector<RopeCase> kRopeCases = {
    {{1, 2, 5, 128}, 128, false, 1000000.0f, 1.0f, 0, Dtype::float32},
    {{1, 2, 5, 128}, 128, true, 10000.0f, 1.0f, 7, Dtype::float32},
    {{2, 3, 4, 40}, 24, false, 10000.0f, 0.5f, 1000, Dtype::float32},
    {{3, 1, 22}, 22, true, 500.0f, 2.0f, 3, Dtype::float32},
    {{1, 16, 1, 128}, 128, false, 1000000.0f, 1.0f, 517, Dtype::bfloat16},
    {{1, 8, 9, 64}, 32, false, 10000.0f, 1.0f, 0, Dtype::bfloat16},
};

TEST(FastRope, MatchesRotationFormulaForBothLayoutsWithOffsetsOnEveryTarget) {
  testing::for_each_simd_target([] {
    for (const RopeCase& c : kRopeCases) {
      SCOPED_TRACE(::testing::Message()
                   << format_shape(c.shape) << " dims " << c.dims
                   << (c.traditional ? " traditional" : "") << " offset " << c.offset);
      const int64_t n = shape_size(c.shape), dim = c.shape.back(),
                    length = c.shape[c.shape.size() - 2];
      const auto xv = rounded(random_values(n, 11), c.dtype);
      // Starts as a copy of the input, so elements from dims onward are expected to pass through
      // unchanged.
      std::vector<double> expected(xv.begin(), xv.end());
      const int half = c.dims / 2;
      for (int64_t row = 0; row < n / dim; ++row) {
        // The position restarts for each run of length rows, because the leading axes are
        // independent sequences. With offset 1000, scale 0.5 and length 4, row 5 is at (1000 + 5 %
        // 4) * 0.5 = 500.5.
        const double position = static_cast<double>(c.offset + row % length) * c.scale;
        for (int i = 0; i < half; ++i) {
          const double angle = position * std::pow(static_cast<double>(c.base), -2.0 * i / c.dims);
          // The layouts differ only in which elements form a pair. With dims 24 and i = 1 the
          // traditional one turns elements 2 and 3, the other one elements 1 and 13.
          const int64_t a = row * dim + (c.traditional ? 2 * i : i);
          const int64_t b = row * dim + (c.traditional ? 2 * i + 1 : i + half);
          // Both lines read from xv, not from expected: the second needs the element at a as it
          // was before the rotation.
          expected[a] = xv[a] * std::cos(angle) - xv[b] * std::sin(angle);
          expected[b] = xv[a] * std::sin(angle) + xv[b] * std::cos(angle);
        }
      }
      const Array y =
          fast::rope(array(xv, c.shape, c.dtype), c.dims, c.traditional, c.base, c.scale, c.offset);
      EXPECT_EQ(y.shape(), c.shape);
      expect_close(y.to_vector<float>(), expected, c.dtype, 5e-4);
    }
  });
}

// bfloat16 rows are normalised and rotated in float32 and rounded once: exactly the float32
// result of the same (exactly widened) values, rounded. Rows shorter than a vector, and
// rotations of part of a row, take the kernels' tail paths.
TEST(FastBfloat16, NormsAndRopeEqualTheFloat32ResultRoundedOnEveryTarget) {
  testing::for_each_simd_target([] {
    struct Case {
      Shape shape;
      int dims;
      bool traditional;
    };
    for (const Case& c : {Case{{3, 2, 40}, 40, false}, Case{{1, 16, 1, 128}, 128, false},
                          Case{{2, 5, 22}, 18, true}, Case{{4, 7}, 6, false}}) {
      SCOPED_TRACE(::testing::Message() << format_shape(c.shape) << " dims " << c.dims);
      const int64_t dim = c.shape.back();
      // The draws are rounded to bfloat16 here and widened from that below. Widening the unrounded
      // draws instead would give the two calls different inputs and break the exact comparison.
      const Array x = array(random_values(shape_size(c.shape), 21, 3.0f), c.shape, bfloat16);
      const Array w = array(random_values(dim, 22), {dim}, bfloat16);
      const Array b = array(random_values(dim, 23), {dim}, bfloat16);
      const Array xf = astype(x, float32), wf = astype(w, float32), bf = astype(b, float32);
      // Compares for equality, without a tolerance. That holds only if the bfloat16 kernel rounds
      // once, at the end; an extra rounding between steps would shift some results by one code.
      const auto same = [](const Array& got, const Array& from_float) {
        EXPECT_EQ(got.dtype(), bfloat16);
        EXPECT_EQ(got.to_vector<float>(), astype(from_float, bfloat16).to_vector<float>());
      };
      same(fast::rms_norm(x, w, 1e-6f), fast::rms_norm(xf, wf, 1e-6f));
      same(fast::rms_norm(x, std::nullopt, 1e-6f), fast::rms_norm(xf, std::nullopt, 1e-6f));
      same(fast::layer_norm(x, w, b, 1e-5f), fast::layer_norm(xf, wf, bf, 1e-5f));
      same(fast::rope(x, c.dims, c.traditional, 10000.0f, 1.0f, 9),
           fast::rope(xf, c.dims, c.traditional, 10000.0f, 1.0f, 9));
    }
  });
}

// The fused operations equal the operations they join, bit for bit: in bfloat16 (their own
// kernels, which round between the steps as the separate operations do) and in float32
// (the operations themselves). Odd sizes take the kernels' tail paths.
TEST(FastFused, EqualTheOperationsTheyJoinOnEveryTarget) {
  testing::for_each_simd_target([] {
    // Checks dtype and shape as well as values, since to_vector returns a flat list that would
    // look the same for a transposed shape of equal size.
    const auto same = [](const Array& got, const Array& expected) {
      EXPECT_EQ(got.dtype(), expected.dtype());
      EXPECT_EQ(got.shape(), expected.shape());
      EXPECT_EQ(got.to_vector<float>(), expected.to_vector<float>());
    };
    for (const Dtype dtype : {bfloat16, float32}) {
      struct HeadCase {
        Shape shape;  // [B, L, H, D]
        int dims;
        bool traditional, with_weight;
        int64_t offset;
      };
      for (const HeadCase& c : {HeadCase{{1, 1, 16, 128}, 128, false, true, 150},
                                HeadCase{{2, 3, 4, 40}, 24, true, true, 7},
                                HeadCase{{1, 5, 2, 22}, 22, false, false, 0}}) {
        SCOPED_TRACE(::testing::Message() << format_shape(c.shape) << " " << dtype_name(dtype));
        const Array x = array(random_values(shape_size(c.shape), 31, 3.0f), c.shape, dtype);
        const std::optional<Array> w =
            c.with_weight ? std::optional(array(random_values(c.shape[3], 32), {c.shape[3]}, dtype))
                          : std::nullopt;
        // The fused call takes [B, L, H, D] and returns [B, H, L, D]. The separate path therefore
        // swaps axes 1 and 2 after the norm, so that rope finds the length on the second last
        // axis.
        same(fast::rms_norm_rope(x, w, 1e-6f, c.dims, c.traditional, 1e6f, 1.0f, c.offset),
             fast::rope(swapaxes(fast::rms_norm(x, w, 1e-6f), 1, 2), c.dims, c.traditional, 1e6f,
                        1.0f, c.offset));
      }
      for (const Shape& shape : {Shape{1, 1, 1024}, Shape{3, 17}, Shape{0, 8}}) {
        SCOPED_TRACE(::testing::Message() << format_shape(shape) << " " << dtype_name(dtype));
        const Array x = array(random_values(shape_size(shape), 33, 4.0f), shape, dtype);
        const Array y = array(random_values(shape_size(shape), 34, 4.0f), shape, dtype);
        const Array w = array(random_values(shape.back(), 35), {shape.back()}, dtype);
        // Returns both the sum and its norm. The norm is expected to equal the norm of the sum
        // already rounded to dtype, as add(x, y) yields it.
        const auto [sum, normed] = fast::add_rms_norm(x, y, w, 1e-6f);
        same(sum, add(x, y));
        same(normed, fast::rms_norm(add(x, y), w, 1e-6f));
        // Values far out on both sides reach the ends of silu's range.
        const Array gate = array(random_values(shape_size(shape), 36, 40.0f), shape, dtype);
        same(fast::silu_multiply(gate, y), multiply(silu(gate), y));
      }
    }
  });
  // The first call passes three axes where four are needed; the second has the right rank but a
  // weight of 4 for a last axis of 8.
  EXPECT_THROW(fast::rms_norm_rope(zeros({2, 4, 8}), std::nullopt, 1e-6f, 8, false, 1e4f, 1.0f, 0),
               std::invalid_argument);
  EXPECT_THROW(fast::rms_norm_rope(zeros({1, 2, 4, 8}), zeros({4}), 1e-6f, 8, false, 1e4f, 1.0f, 0),
               std::invalid_argument);
  EXPECT_THROW(fast::add_rms_norm(zeros({2, 8}), zeros({2, 8}), zeros({4}), 1e-6f),
               std::invalid_argument);
}

// The written-in-place forms write exactly their part of the whole result, where they are
// told, and nothing else.
TEST(FastFused, IntoFormsWriteTheirPartOfTheWholeResultOnEveryTarget) {
  testing::for_each_simd_target([] {
    // Heads [1, 3) of [B 2, L 2, H 4, D 16] at positions 5 and 6 of a buffer of 9.
    const Array x = array(random_values(2 * 2 * 4 * 16, 41, 3.0f), {2, 2, 4, 16}, bfloat16);
    const Array w = array(random_values(16, 42), {16}, bfloat16);
    // The reference holds all four heads and both positions as [2, 4, 2, 16]. The partial call
    // below must get the same rotation offset, 3, or its angles would differ.
    const auto whole =
        fast::rms_norm_rope(x, w, 1e-6f, 16, false, 1e4f, 1.0f, 3).to_vector<float>();
    // Filled with 7, which bfloat16 holds exactly, so an element the call should leave alone can
    // be checked by equality.
    Array out = full({2, 4, 9, 16}, 7.0f, bfloat16);
    // The offset 3 sets the rotation angles, while the final 5 says where in the buffer the rows
    // go; the two are independent. Heads 1 and 2 are written, since the end, 3, is excluded.
    fast::rms_norm_rope_into(x, w, 1e-6f, 16, false, 1e4f, 1.0f, 3, 1, 3, out, 5);
    const auto written = out.to_vector<float>();
    for (int64_t b = 0; b < 2; ++b) {
      for (int64_t h = 0; h < 4; ++h) {
        for (int64_t p = 0; p < 9; ++p) {
          for (int64_t d = 0; d < 16; ++d) {
            const bool mine = h >= 1 && h < 3 && p >= 5 && p < 7;
            // The buffer has 9 positions per head and the reference only 2, so p is shifted back
            // by 5: buffer position 6 corresponds to position 1 of the whole result.
            const float expected = mine ? whole[((b * 4 + h) * 2 + p - 5) * 16 + d] : 7.0f;
            ASSERT_EQ(written[((b * 4 + h) * 9 + p) * 16 + d], expected)
                << b << " " << h << " " << p << " " << d;
          }
        }
      }
    }
    // The residual sum written over its first term.
    const Array y = array(random_values(37, 45, 4.0f), {1, 37}, bfloat16);
    const Array norm_weight = array(random_values(37, 46), {37}, bfloat16);
    Array stream = array(random_values(37, 47, 4.0f), {1, 37}, bfloat16);
    // This call has to come before the in-place one, which overwrites stream; afterwards the first
    // term would be gone and the reference would be computed from the sum.
    const auto [sum, normed] = fast::add_rms_norm(stream, y, norm_weight, 1e-6f);
    Array normed_into = zeros({1, 37}, bfloat16);
    // stream is both the first term and the destination of the sum, so the kernel must read an
    // element before it writes there, and must take the norm from the sum.
    fast::add_rms_norm_into(stream, y, norm_weight, 1e-6f, stream, normed_into);
    EXPECT_EQ(stream.to_vector<float>(), sum.to_vector<float>());
    EXPECT_EQ(normed_into.to_vector<float>(), normed.to_vector<float>());
    const Array gate = array(random_values(37, 43, 40.0f), {1, 37}, bfloat16);
    const Array up = array(random_values(37, 44, 4.0f), {1, 37}, bfloat16);
    const auto product = fast::silu_multiply(gate, up).to_vector<float>();
    Array activated = full({1, 37}, 7.0f, bfloat16);
    // Fills elements 3 to 29 of 37, so the range neither starts nor ends on a multiple of a vector
    // length. The index check below expects the same positions as in the whole product, not a
    // result packed to the front.
    fast::silu_multiply_into(gate, up, 3, 30, activated);
    const auto part = activated.to_vector<float>();
    for (size_t i = 0; i < part.size(); ++i) {
      ASSERT_EQ(part[i], i >= 3 && i < 30 ? product[i] : 7.0f) << i;
    }
  });
  Array out = zeros({1, 4, 9, 16}, bfloat16);
  const Array x = zeros({1, 2, 4, 16}, bfloat16), w = zeros({16}, bfloat16);
  // One bad argument at a time: head end 5 with only 4 heads, a range whose start lies after its
  // end, and position 8, where two rows would need 10 positions in a buffer of 9.
  for (const auto& [first, last, position] :
       {std::tuple{0, 5, 0}, std::tuple{2, 1, 0}, std::tuple{0, 4, 8}}) {
    EXPECT_THROW(fast::rms_norm_rope_into(x, w, 1e-6f, 16, false, 1e4f, 1.0f, 0, first, last, out,
                                          position),
                 std::invalid_argument);
  }
  // zeros without a dtype makes an array that is not bfloat16, so this checks that the
  // destination's dtype is enforced and not converted. Its shape and the ranges are otherwise
  // valid.
  Array floats = zeros({1, 4, 9, 16});
  EXPECT_THROW(fast::rms_norm_rope_into(x, w, 1e-6f, 16, false, 1e4f, 1.0f, 0, 0, 4, floats, 0),
               std::invalid_argument);
  Array sum = zeros({4}, bfloat16), floats4 = zeros({4});
  EXPECT_THROW(fast::add_rms_norm_into(zeros({4}, bfloat16), zeros({4}, bfloat16),
                                       zeros({4}, bfloat16), 1e-6f, sum, floats4),
               std::invalid_argument);
  Array small = zeros({4}, bfloat16);
  // The range end 5 lies beyond the four elements.
  EXPECT_THROW(fast::silu_multiply_into(zeros({4}, bfloat16), zeros({4}, bfloat16), 2, 5, small),
               std::invalid_argument);
}

// window: a boolean block-diagonal mask, keys and queries in the same run of 13 positions
// (the encoder's attention windows).
enum class Mask { none, causal, additive, boolean, window };

// q_heads is a multiple of kv_heads, and consecutive query heads share one key/value head.
// value_dim sets the output width and need not equal head_dim. mask_shape may have fewer axes than
// the scores and broadcasts from the last axis.
struct AttentionCase {
  int64_t batch, q_heads, kv_heads, q_len, k_len, head_dim, value_dim;
  Mask mask;
  Shape mask_shape;  // for the array masks
  Dtype dtype;
};

const std::vector<AttentionCase> kAttentionCases = {
    {1, 2, 2, 5, 7, 16, 16, Mask::none, {}, Dtype::float32},
    {2, 4, 2, 9, 9, 20, 24, Mask::causal, {}, Dtype::float32},
    {1, 2, 1, 3, 11, 8, 5, Mask::causal, {}, Dtype::float32},  // Lq < Lk: aligned to the end
    {1, 1, 1, 6, 4, 8, 8, Mask::causal, {}, Dtype::float32},   // Lq > Lk: first rows see nothing
    {1, 2, 2, 17, 33, 64, 64, Mask::additive, {1, 1, 17, 33}, Dtype::float32},
    {2, 3, 1, 10, 13, 32, 32, Mask::boolean, {2, 1, 10, 13}, Dtype::float32},
    {1, 16, 8, 1, 37, 128, 128, Mask::none, {}, Dtype::float32},  // a decoding step
    {1, 4, 2, 16, 16, 64, 64, Mask::boolean, {16, 16}, Dtype::bfloat16},
    {1, 2, 2, 24, 30, 64, 64, Mask::additive, {30}, Dtype::bfloat16},
    {1, 1, 1, 2, 0, 8, 8, Mask::none, {}, Dtype::float32},  // no keys
    {1, 2, 2, 40, 40, 64, 64, Mask::window, {40, 40}, Dtype::float32},
    {1, 4, 2, 37, 37, 32, 32, Mask::causal, {}, Dtype::float32},
    // Single query positions: the heads of a group attend together.
    {2, 4, 1, 1, 21, 24, 20, Mask::causal, {}, Dtype::float32},
    {1, 3, 3, 1, 9, 8, 8, Mask::none, {}, Dtype::bfloat16},
    {1, 8, 1, 1, 5, 16, 16, Mask::none, {}, Dtype::float32},
    {1, 6, 2, 1, 7, 16, 16, Mask::none, {}, Dtype::float32},  // groups of 3: the row path
    {1, 8, 2, 1, 11, 24, 24, Mask::none, {}, Dtype::bfloat16},  // groups of 4, a partial vector
    // bfloat16 dot products where the processor has them: blocks of 16 keys and the rest,
    // value widths of 128 and 32 dims, pairs of query rows and an odd one out.
    {1, 16, 8, 1, 37, 128, 128, Mask::none, {}, Dtype::bfloat16},
    {1, 8, 1, 1, 16, 64, 160, Mask::causal, {}, Dtype::bfloat16},
    {2, 2, 2, 1, 5, 32, 96, Mask::none, {}, Dtype::bfloat16},
    {1, 2, 1, 1, 0, 32, 32, Mask::none, {}, Dtype::bfloat16},  // no keys
    {1, 2, 1, 1, 0, 8, 8, Mask::none, {}, Dtype::float32},    // no keys
};

TEST(FastAttention, MatchesSoftmaxCompositionForEveryMaskKindOnEveryTarget) {
  testing::for_each_simd_target([] {
    for (const AttentionCase& c : kAttentionCases) {
      SCOPED_TRACE(::testing::Message()
                   << "B " << c.batch << " Hq " << c.q_heads << " Hkv " << c.kv_heads << " Lq "
                   << c.q_len << " Lk " << c.k_len << " D " << c.head_dim << " mask "
                   << static_cast<int>(c.mask) << " " << dtype_name(c.dtype));
      const Shape qs{c.batch, c.q_heads, c.q_len, c.head_dim},
          ks{c.batch, c.kv_heads, c.k_len, c.head_dim},
          vs{c.batch, c.kv_heads, c.k_len, c.value_dim};
      const auto qv = rounded(random_values(shape_size(qs), 1), c.dtype);
      const auto kv = rounded(random_values(shape_size(ks), 2), c.dtype);
      const auto vv = rounded(random_values(shape_size(vs), 3), c.dtype);
      // Cases without an array mask get size 0, so the mask vectors stay empty and the loop below
      // does not run; that also keeps it from dividing by k_len in the cases with no keys.
      const int64_t mask_size = c.mask_shape.empty() ? 0 : shape_size(c.mask_shape);
      std::vector<float> additive = rounded(random_values(mask_size, 4, 3.0f), c.dtype);
      std::vector<bool> keep(mask_size);
      std::mt19937 rng(5);
      for (int64_t i = 0; i < mask_size; ++i) {
        const int64_t row = i / c.k_len, column = i % c.k_len;
        // For 40 positions the window mask keeps blocks of 13, 13, 13 and a last one of a single
        // position. Otherwise about two thirds of the elements are kept at random, from a fixed
        // seed.
        keep[i] = c.mask == Mask::window ? row / 13 == column / 13 : rng() % 3 != 0;
      }
      // Broadcast lookup of the mask element for (b, h, i, j).
      const auto mask_index = [&](int64_t b, int64_t h, int64_t i, int64_t j) {
        const int64_t idx[4] = {b, h, i, j};
        int64_t flat = 0;
        const int nd = static_cast<int>(c.mask_shape.size());
        for (int a = 0; a < nd; ++a) {
          const int64_t dim = c.mask_shape[a];
          // Mask axes are matched to (b, h, i, j) from the right, and an axis of size 1 adds 0. A
          // mask of shape {30} uses j alone, and {2, 1, 10, 13} ignores the head.
          flat = flat * dim + (dim == 1 ? 0 : idx[4 - nd + a]);
        }
        return flat;
      };
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
      // Zero is already the expected result for rows that may attend to nothing, which are skipped
      // below.
      std::vector<double> expected(c.batch * c.q_heads * c.q_len * c.value_dim, 0.0);
      const int64_t group = c.q_heads / c.kv_heads;
      for (int64_t b = 0; b < c.batch; ++b) {
        for (int64_t h = 0; h < c.q_heads; ++h) {
          // With 16 query and 8 key/value heads the group is 2, so query heads 0 and 1 both read
          // key/value head 0, and heads 14 and 15 read head 7.
          const int64_t hk = h / group;
          for (int64_t i = 0; i < c.q_len; ++i) {
            std::vector<double> s(c.k_len);
            std::vector<bool> allowed(c.k_len, true);
            for (int64_t j = 0; j < c.k_len; ++j) {
              double dot = 0;
              for (int64_t d = 0; d < c.head_dim; ++d) {
                dot += double(qv[((b * c.q_heads + h) * c.q_len + i) * c.head_dim + d]) *
                       kv[((b * c.kv_heads + hk) * c.k_len + j) * c.head_dim + d];
              }
              s[j] = dot * scale;
              // The last query lines up with the last key. With 3 queries and 11 keys row 0 sees
              // keys 0 to 8; with 6 queries and 4 keys the bound for row 0 is -2, so rows 0 and 1
              // see nothing.
              if (c.mask == Mask::causal) allowed[j] = j <= i + c.k_len - c.q_len;
              // The mask is added after scaling, so its values are in the units of the final
              // scores and are not multiplied by scale.
              if (c.mask == Mask::additive) s[j] += additive[mask_index(b, h, i, j)];
              if (c.mask == Mask::boolean || c.mask == Mask::window) {
                allowed[j] = keep[mask_index(b, h, i, j)];
              }
            }
            double max = -INFINITY;
            for (int64_t j = 0; j < c.k_len; ++j)
              if (allowed[j]) max = std::max(max, s[j]);
            // Reached when the mask excludes all keys or k_len is 0. Going on would divide by a
            // total of 0 and expect NaN where the kernel must return zeros.
            if (max == -INFINITY) continue;  // no admissible key: zeros
            double total = 0;
            // Excluded keys contribute nothing to the total, so the remaining weights sum to 1.
            // The best allowed key contributes exp(0) = 1, which keeps the divisor at 1 or more.
            for (int64_t j = 0; j < c.k_len; ++j) total += allowed[j] ? std::exp(s[j] - max) : 0.0;
            for (int64_t j = 0; j < c.k_len; ++j) {
              if (!allowed[j]) continue;
              const double p = std::exp(s[j] - max) / total;
              for (int64_t d = 0; d < c.value_dim; ++d) {
                expected[((b * c.q_heads + h) * c.q_len + i) * c.value_dim + d] +=
                    p * vv[((b * c.kv_heads + hk) * c.k_len + j) * c.value_dim + d];
              }
            }
          }
        }
      }
      std::optional<Array> mask;
      std::string mode;
      // The mode stays empty for the array masks and for no mask, so the kernel has to recognise
      // an array mask by its presence and its dtype.
      if (c.mask == Mask::causal) mode = "causal";
      if (c.mask == Mask::additive) mask = array(additive, c.mask_shape, c.dtype);
      if (c.mask == Mask::boolean || c.mask == Mask::window) {
        // std::vector<bool> is packed and has no data() pointer to bytes, so the flags are copied
        // to one byte each before they become a bool_ array.
        std::vector<uint8_t> bytes(keep.begin(), keep.end());
        mask = array_from_bytes(bytes.data(), bytes.size(), c.mask_shape, Dtype::bool_);
      }
      const Array y =
          fast::scaled_dot_product_attention(array(qv, qs, c.dtype), array(kv, ks, c.dtype),
                                             array(vv, vs, c.dtype), scale, mode, mask);
      EXPECT_EQ(y.shape(), (Shape{c.batch, c.q_heads, c.q_len, c.value_dim}));
      EXPECT_EQ(y.dtype(), c.dtype);
      expect_close(y.to_vector<float>(), expected, c.dtype);
    }
  });
}

// A cache that grows in place: the first `length` positions of longer buffers (the rest
// holding garbage) attend exactly like float32 arrays of those positions alone, whether the
// buffers hold float32 or bfloat16 (which a single query position reads as it is).
TEST(FastAttention, PrefixOfLongerBuffersEqualsTheSlicedArraysOnEveryTarget) {
  testing::for_each_simd_target([] {
    for (const Dtype stored : {float32, bfloat16}) {
      for (const int64_t q_len : {1, 3, 37}) {
        // 45 is not a multiple of 2, 4, 8 or 16, so the prefix ends inside a vector or block, with
        // 19 more filled positions after it. A kernel that read on to the end of its block would
        // change the result.
        const int64_t capacity = 64, length = 45, d = 16;
        const Array q = array(random_values(2 * 4 * q_len * d, 1), {2, 4, q_len, d});
        // One query head per key/value head too, in q's dtype: the path of bfloat16 products.
        const Array q2 = astype(slice(q, {0, 0, 0, 0}, {2, 2, q_len, d}), stored);
        const Array k = astype(
            array(random_values(2 * 2 * capacity * d, 2, 100.0f), {2, 2, capacity, d}), stored);
        const Array v = astype(
            array(random_values(2 * 2 * capacity * d, 3, 100.0f), {2, 2, capacity, d}), stored);
        // Cuts out the valid positions and widens them to float32, giving the reference call
        // buffers with nothing after the prefix. The widening is exact, so it adds no rounding of
        // its own.
        const auto prefix = [&](const Array& a) {
          return astype(slice(a, {0, 0, 0, 0}, {2, 2, length, d}), float32);
        };
        for (const std::string mode : {"", "causal"}) {
          const Array expected =
              fast::scaled_dot_product_attention(q, prefix(k), prefix(v), 0.25f, mode);
          const Array y = fast::scaled_dot_product_attention_prefix(q, k, v, length, 0.25f, mode);
          // Equality without a tolerance: the longer buffers and their stored dtype must not alter
          // a single bit, for example through a different order of summation.
          EXPECT_EQ(y.to_vector<float>(), expected.to_vector<float>())
              << dtype_name(stored) << " " << q_len << " " << mode;
          const Array expected2 =
              fast::scaled_dot_product_attention(q2, prefix(k), prefix(v), 0.25f, mode);
          const Array y2 =
              fast::scaled_dot_product_attention_prefix(q2, k, v, length, 0.25f, mode);
          EXPECT_EQ(y2.to_vector<float>(), expected2.to_vector<float>())
              << "one head per key/value head, " << dtype_name(stored) << " " << q_len << " "
              << mode;
        }
      }
    }
  });
  // The prefix of 4 is longer than the three positions the buffers hold.
  EXPECT_THROW(fast::scaled_dot_product_attention_prefix(zeros({1, 1, 1, 4}), zeros({1, 1, 3, 4}),
                                                         zeros({1, 1, 3, 4}), 4, 1.0f),
               std::invalid_argument);
}

// A team's threads each attending with the key/value heads their shared loop hands them
// write together exactly the whole call's result, in bfloat16 or float32 queries.
TEST(FastAttention, TeamPartsOfOneQueryEqualTheWholeCallOnEveryTarget) {
  testing::for_each_simd_target([] {
    const int64_t capacity = 40, length = 33, d = 32, kv_heads = 4;
    const Shape kv_shape{1, kv_heads, capacity, d};
    const Array k = astype(array(random_values(shape_size(kv_shape), 2), kv_shape), bfloat16);
    const Array v = astype(array(random_values(shape_size(kv_shape), 3), kv_shape), bfloat16);
    for (const int64_t group : {1, 2, 4}) {
      for (const Dtype dtype : {bfloat16, float32}) {
        // States the precondition of attention_part for this grouping. As an ASSERT it ends the
        // callback before the part is attempted with heads it does not support.
        ASSERT_TRUE(fast::attention_part_supported(kv_heads * group, kv_heads, bfloat16));
        const int64_t heads = kv_heads * group;
        const Array q = astype(array(random_values(heads * d, 1), {1, heads, 1, d}), dtype);
        Array out({1, heads, 1, d}, dtype);
        // The loop is created before the team starts and is shared by its threads. It counts
        // key/value heads, not query heads: with a group of 4, its four items stand for 16 query
        // heads.
        SharedLoop loop(kv_heads, 1 << 20);
        run_team([&](Team& team) {
          // Each thread takes its own ranges from the common loop and passes them on with the same
          // out. Together the ranges must cover all key/value heads once, since nothing else in
          // the test fills out.
          Ranges mine = loop.ranges(team);
          fast::attention_part(q, k, v, length, 0.125f, out, mine);
        });
        const Array whole = fast::scaled_dot_product_attention_prefix(q, k, v, length, 0.125f);
        EXPECT_EQ(out.to_vector<float>(), whole.to_vector<float>())
            << group << " query heads per key/value head, " << dtype_name(dtype);
      }
    }
  });
  // Six query heads over two key/value heads make groups of 3, unlike the accepted groups of 1, 2
  // and 4. The next line has an accepted group of 2 but float32 keys and values.
  EXPECT_FALSE(fast::attention_part_supported(6, 2, bfloat16));
  EXPECT_FALSE(fast::attention_part_supported(4, 2, float32));
}

TEST(FastAttention, RejectsMismatchedShapesWithTheShapes) {
  const Array q = zeros({1, 3, 4, 8}), k = zeros({1, 2, 5, 8}), v = zeros({1, 2, 5, 8});
  // EXPECT_THROW would check only the exception's type; catching it here lets the test read the
  // message, which must name the shapes of q and k. Three query heads cannot be shared out evenly
  // over two key/value heads.
  try {
    fast::scaled_dot_product_attention(q, k, v, 1.0f);
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("q [1, 3, 4, 8], k [1, 2, 5, 8]"), std::string::npos)
        << e.what();
  }
  const Array q2 = zeros({1, 2, 4, 8});
  // The scores are 4 queries by 5 keys, and a mask of {3, 5} cannot be broadcast to that. The
  // heads match here, so the mask alone is at fault.
  EXPECT_THROW(fast::scaled_dot_product_attention(q2, k, v, 1.0f, "array", zeros({3, 5})),
               std::invalid_argument);
  EXPECT_THROW(fast::scaled_dot_product_attention(q2, k, v, 1.0f, "sliding"),
               std::invalid_argument);
  EXPECT_THROW(fast::rms_norm(q2, zeros({7}), 1e-5f), std::invalid_argument);
  // 9 is odd, so it cannot be split into pairs, and it also exceeds the last axis of 8.
  EXPECT_THROW(fast::rope(q2, 9, false, 10000.0f, 1.0f, 0), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
