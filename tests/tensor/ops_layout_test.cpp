/*
 * Checks operations that move, select, join or convert elements. Inputs mostly come from iota,
 * where an element's value tells its original position, so a misplaced element shows up as a wrong
 * number. The reference loops take an output index from unravel, work out the input index it
 * should have come from and turn that into a flat position with flat_index or broadcast_source.
 * Other checks use short literal results or expect an exception. The final tests compare raw_data
 * pointers to pin down which results share the input's buffer and which own a new one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "array_test_util.h"
#include "tensor/memory.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

using testing::broadcast_source;
using testing::random_array;
using testing::unravel;

// Concatenate runs once per entry and axis, and Astype runs every ordered pair, 7 * 7 = 49
// conversions.
const std::vector<Dtype> kAllTypes = {float32, float16, bfloat16, int32, uint32, uint8, bool_};

// 0, 1, 2, ... in shape, as dtype (values wrap for the narrow types).
Array iota(const Shape& shape, Dtype dtype = float32) {
  std::vector<double> values(static_cast<size_t>(shape_size(shape)));
  std::iota(values.begin(), values.end(), 0.0);
  // Converting the raw count to bool would make every element after the first true. Taking the
  // parity gives 0, 1, 0, 1, ..., so misplaced elements can still be noticed.
  if (dtype == bool_) {
    for (double& v : values) v = static_cast<int64_t>(v) % 2;
  }
  return array(values, shape, dtype);
}

// Gives the row-major position of index in shape, undoing unravel. For (1, 2, 3) in {2, 3, 4} the
// running value is 1, then 1 * 3 + 2 = 5, then 5 * 4 + 3 = 23. Nothing is range-checked, so
// callers must pass one in-range entry per axis.
int64_t flat_index(const std::vector<int64_t>& index, const Shape& shape) {
  int64_t flat = 0;
  for (size_t axis = 0; axis < shape.size(); ++axis) flat = flat * shape[axis] + index[axis];
  return flat;
}

TEST(Reshape, KeepsElementsAndInfersOneDimension) {
  const Array a = iota({2, 3, 4});
  // The inferred size is the element count over the product of the known sizes: 24 / 4 = 6.
  const Array r = reshape(a, {4, -1});
  EXPECT_EQ(r.shape(), (Shape{4, 6}));
  EXPECT_EQ(r.to_vector<float>(), a.to_vector<float>());
  EXPECT_EQ(reshape(a, {24}).shape(), Shape{24});
  // Inference also works on an empty array as long as the known sizes are nonzero: 0 / 3 = 0.
  EXPECT_EQ(reshape(zeros({0, 3}), {-1, 3}).shape(), (Shape{0, 3}));
  EXPECT_EQ(flatten(a).shape(), Shape{24});
  EXPECT_THROW(reshape(a, {5, -1}), std::invalid_argument);
  EXPECT_THROW(reshape(a, {-1, -1}), std::invalid_argument);
  EXPECT_THROW(reshape(a, {25}), std::invalid_argument);
  // The known sizes multiply to 2^80, which does not fit in int64 and would wrap to 0 in 64 bits,
  // so the call has to be refused before any division by that product.
  EXPECT_THROW(reshape(a, {int64_t{1} << 40, int64_t{1} << 40, -1}), std::invalid_argument);
  // -2 * -12 is 24, the true element count, so comparing products would not catch this. Negative
  // sizes other than -1 have to be rejected for themselves.
  EXPECT_THROW(reshape(a, {-2, -12}), std::invalid_argument);
}

TEST(Reshape, ExpandAndSqueezeAddAndRemoveUnitAxes) {
  const Array a = iota({3, 4});
  EXPECT_EQ(expand_dims(a, 0).shape(), (Shape{1, 3, 4}));
  EXPECT_EQ(expand_dims(a, -1).shape(), (Shape{3, 4, 1}));
  // The axes name positions in the result, not in the input: 0 and 2 are where the ones stand in
  // {1, 3, 1, 4}.
  EXPECT_EQ(expand_dims(a, {0, 2}).shape(), (Shape{1, 3, 1, 4}));
  EXPECT_EQ(squeeze(zeros({1, 3, 1, 4, 1})).shape(), (Shape{3, 4}));
  EXPECT_EQ(squeeze(zeros({1, 3, 1}), -1).shape(), (Shape{1, 3}));
  EXPECT_EQ(squeeze(zeros({1, 3, 1}), {0, 2}).shape(), Shape{3});
  EXPECT_THROW(squeeze(a, 0), std::invalid_argument);
  // The result has three axes, so a new axis can go at 0, 1 or 2, and 4 is out of range.
  EXPECT_THROW(expand_dims(a, 4), std::invalid_argument);
}

TEST(Transpose, EveryPermutationMatchesIndexArithmetic) {
  // The last case is large enough to run in parallel.
  for (const auto& [shape, dtype] :
       std::vector<std::pair<Shape, Dtype>>{{{2, 3, 5, 7}, float32},
                                            {{2, 3, 5, 7}, bfloat16},
                                            {{2, 3, 5, 7}, uint8},
                                            {{3, 40, 5, 130}, float32}}) {
    // {2, 3, 5, 7} holds 210 elements, so the values 0 to 209 stay exact and distinct even in
    // uint8 and bfloat16.
    const Array a = iota(shape, dtype);
    const auto va = a.to_vector<double>();
    // The axes must start in ascending order: next_permutation returns false after the last
    // ordering, so starting here visits all 24.
    std::vector<int> axes = {0, 1, 2, 3};
    do {
      SCOPED_TRACE(std::to_string(axes[0]) + std::to_string(axes[1]) + std::to_string(axes[2]) +
                   std::to_string(axes[3]));
      const Array t = transpose(a, axes);
      Shape out_shape;
      for (int axis : axes) out_shape.push_back(shape[axis]);
      ASSERT_EQ(t.shape(), out_shape);
      const auto vt = t.to_vector<double>();
      for (int64_t i = 0; i < t.size(); ++i) {
        const auto out_index = unravel(i, out_shape);
        std::vector<int64_t> in_index(4);
        // Output axis k is input axis axes[k], so each output coordinate goes back to that place.
        // With axes {2, 0, 3, 1}, output index (4, 1, 6, 2) came from input index (1, 2, 4, 6).
        for (int k = 0; k < 4; ++k) in_index[axes[k]] = out_index[k];
        ASSERT_EQ(vt[i], va[flat_index(in_index, shape)]) << "at " << i;
      }
    } while (std::next_permutation(axes.begin(), axes.end()));
  }
  EXPECT_EQ(transpose(iota({2, 3})).shape(), (Shape{3, 2}));
  EXPECT_EQ(transpose(iota({2, 3})).to_vector<int>(), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  // For three axes, swapping the first and last is the same as the full reversal that transpose
  // does by default.
  EXPECT_EQ(swapaxes(iota({2, 3, 4}), 0, 2).to_vector<int>(),
            transpose(iota({2, 3, 4})).to_vector<int>());
  // The axes must be a permutation: a repeated axis is rejected here and a missing one below.
  EXPECT_THROW(transpose(iota({2, 3}), {0, 0}), std::invalid_argument);
  EXPECT_THROW(transpose(iota({2, 3}), {0}), std::invalid_argument);
}

TEST(BroadcastTo, RepeatsUnitAndMissingAxes) {
  const Array a = iota({3, 1});
  // Shapes line up from the right, so the last axis stretches from 1 to 4, the 3 matches and a
  // leading axis of 2 is added.
  const Array b = broadcast_to(a, {2, 3, 4});
  const auto va = a.to_vector<double>(), vb = b.to_vector<double>();
  for (int64_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(vb[i], va[broadcast_source(unravel(i, {2, 3, 4}), {3, 1}, {2, 3, 4})]);
  }
  // Aligned from the right, the 3 of the input meets the 2 of the target and cannot stretch. The
  // next call fails because broadcasting cannot drop an axis.
  EXPECT_THROW(broadcast_to(a, {3, 2, 4}), std::invalid_argument);
  EXPECT_THROW(broadcast_to(iota({2, 3}), {3}), std::invalid_argument);
}

TEST(Slice, MatchesPythonRulesWithStepsNegativesAndClamping) {
  struct Case {
    Shape starts, stops, strides;
  };
  const Shape shape = {5, 6, 7};
  // The fourth case mixes negative and oversized bounds. The fifth starts at 3 and stops at 1 on
  // the first axis, which gives an empty result of shape {0, 6, 7} rather than an error.
  const std::vector<Case> cases = {
      {{0, 0, 0}, {5, 6, 7}, {}},        {{1, 2, 3}, {4, 5, 6}, {1, 1, 1}},
      {{0, 1, 0}, {5, 6, 7}, {2, 3, 4}}, {{-2, -6, -100}, {100, -1, 7}, {1, 2, 3}},
      {{3, 0, 0}, {1, 6, 7}, {}},        {{0, 0, 6}, {1, 1, 7}, {1, 1, 1}},
  };
  for (Dtype dtype : {float32, bfloat16, bool_}) {
    const Array a = iota(shape, dtype);
    const auto va = a.to_vector<double>();
    for (const Case& c : cases) {
      SCOPED_TRACE(format_shape(c.starts) + format_shape(c.stops) + format_shape(c.strides));
      // Reference: the indices python's range(start, stop, step) would visit per axis.
      std::vector<std::vector<int64_t>> picks(3);
      for (int axis = 0; axis < 3; ++axis) {
        const int64_t dim = shape[axis];
        // A negative bound counts from the end and is then clamped. For dim 7, -100 becomes -93
        // and then 0; for dim 5, -2 becomes 3 and 100 becomes 5.
        auto norm = [dim](int64_t i) { return std::clamp<int64_t>(i < 0 ? i + dim : i, 0, dim); };
        const int64_t step = c.strides.empty() ? 1 : c.strides[axis];
        for (int64_t i = norm(c.starts[axis]); i < norm(c.stops[axis]); i += step)
          picks[axis].push_back(i);
      }
      std::vector<double> expected;
      for (int64_t i : picks[0])
        for (int64_t j : picks[1])
          for (int64_t k : picks[2]) expected.push_back(va[flat_index({i, j, k}, shape)]);
      const Array s = slice(a, c.starts, c.stops, c.strides);
      EXPECT_EQ(s.shape(), (Shape{int64_t(picks[0].size()), int64_t(picks[1].size()),
                                  int64_t(picks[2].size())}));
      EXPECT_EQ(s.to_vector<double>(), expected);
    }
  }
  EXPECT_EQ(slice_axis(iota({4, 3}), 1, 1, 3).to_vector<int>(),
            (std::vector<int>{1, 2, 4, 5, 7, 8, 10, 11}));
  EXPECT_EQ(slice_axis(iota({6}), 0, -3, 6, 2).to_vector<int>(), (std::vector<int>{3, 5}));
  // Index 1 is taken, and adding the stride to it would overflow int64, so the number of elements
  // has to be found without taking that step.
  EXPECT_EQ(slice_axis(iota({6}), 0, 1, 6, INT64_MAX).to_vector<int>(), std::vector<int>{1});
  // A stride of zero would never reach the stop, so it is an error.
  EXPECT_THROW(slice_axis(iota({6}), 0, 0, 6, 0), std::invalid_argument);
  EXPECT_THROW(slice(iota({6}), {0, 0}, {1, 1}), std::invalid_argument);
}

TEST(Concatenate, JoinsAlongAnyAxisForEveryDtype) {
  for (Dtype dtype : kAllTypes) {
    for (int axis : {0, 1, 2, -1}) {
      SCOPED_TRACE(std::string(dtype_name(dtype)) + " axis " + std::to_string(axis));
      const Array a = iota({2, 3, 4}, dtype);
      Shape sb = {2, 3, 4};
      // b has size 1 along the join axis and the third input has size 0 there, so the result grows
      // by exactly one and the empty input must leave no trace.
      sb[axis < 0 ? axis + 3 : axis] = 1;
      const Array b = full(sb, 1.0f, dtype);
      Shape sc = sb;
      sc[axis < 0 ? axis + 3 : axis] = 0;
      const Array out = concatenate({a, b, zeros(sc, dtype)}, axis);
      const int at = axis < 0 ? axis + 3 : axis;
      Shape expected_shape = {2, 3, 4};
      expected_shape[at] += 1;
      ASSERT_EQ(out.shape(), expected_shape);
      const auto va = a.to_vector<double>(), vo = out.to_vector<double>();
      for (int64_t i = 0; i < out.size(); ++i) {
        const auto index = unravel(i, expected_shape);
        // Up to a's size along the join axis the element comes from a at the same index. The one
        // position beyond it belongs to b, which is filled with ones.
        if (index[at] < (Shape{2, 3, 4})[at]) {
          EXPECT_EQ(vo[i], va[flat_index(index, {2, 3, 4})]);
        } else {
          EXPECT_EQ(vo[i], 1.0);
        }
      }
    }
  }
  EXPECT_EQ(concatenate({ones({2}, int32), full({1}, 0.5f)}).dtype(), float32);
  EXPECT_THROW(concatenate({ones({2, 3}), ones({3, 3})}, 1), std::invalid_argument);
  // An empty list offers no shape or dtype to build a result from.
  EXPECT_THROW(concatenate({}), std::invalid_argument);
}

TEST(Stack, AddsANewAxis) {
  const Array a = iota({2, 3}), b = full({2, 3}, -1.0f);
  // The axis refers to the result, which has one more axis than the inputs, so -1 puts the new
  // axis last and interleaves a and b element by element.
  const Array s0 = stack({a, b}, 0), s1 = stack({a, b}, 1), s2 = stack({a, b}, -1);
  EXPECT_EQ(s0.shape(), (Shape{2, 2, 3}));
  EXPECT_EQ(s1.shape(), (Shape{2, 2, 3}));
  EXPECT_EQ(s2.shape(), (Shape{2, 3, 2}));
  EXPECT_EQ(s1.to_vector<int>(), (std::vector<int>{0, 1, 2, -1, -1, -1, 3, 4, 5, -1, -1, -1}));
  EXPECT_EQ(s2.to_vector<int>(), (std::vector<int>{0, -1, 1, -1, 2, -1, 3, -1, 4, -1, 5, -1}));
  EXPECT_THROW(stack({a, ones({3, 2})}), std::invalid_argument);
}

TEST(Split, EqualPartsAndExplicitIndices) {
  const Array a = iota({2, 6});
  const auto parts = split(a, 3, 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].to_vector<int>(), (std::vector<int>{2, 3, 8, 9}));
  // An integer asks for that many equal parts, while a Shape lists cut positions. Cuts at 1 and 5
  // on an axis of 6 give the ranges 0-1, 1-5 and 5-6, with widths 1, 4 and 1.
  const auto uneven = split(a, Shape{1, 5}, -1);
  ASSERT_EQ(uneven.size(), 3u);
  EXPECT_EQ(uneven[0].shape(), (Shape{2, 1}));
  EXPECT_EQ(uneven[1].shape(), (Shape{2, 4}));
  EXPECT_EQ(uneven[2].to_vector<int>(), (std::vector<int>{5, 11}));
  // Six columns do not divide into 4 equal parts. The call below fails because its cut positions
  // go backwards.
  EXPECT_THROW(split(a, 4, 1), std::invalid_argument);
  EXPECT_THROW(split(a, Shape{4, 2}, 1), std::invalid_argument);
}

TEST(Take, GathersAlongAnAxisLikeAReferenceLoop) {
  const Shape shape = {3, 5, 4};
  for (Dtype dtype : {float32, bfloat16, uint32}) {
    const Array a = iota(shape, dtype);
    const auto va = a.to_vector<double>();
    for (int axis : {0, 1, 2}) {
      for (Dtype index_type : {int32, uint32}) {
        SCOPED_TRACE(std::string(dtype_name(dtype)) + " axis " + std::to_string(axis));
        // All indices are below 3, the smallest axis size, so the same array is valid for each
        // axis tried.
        const Array indices = array({2, 0, 2, 1, 0, 1}, {2, 3}, index_type);
        const auto vi = indices.to_vector<int64_t>();
        const Array out = take(a, indices, axis);
        // The index shape takes the place of the gathered axis: taking along axis 1 of {3, 5, 4}
        // gives {3, 2, 3, 4}.
        Shape out_shape(shape.begin(), shape.begin() + axis);
        out_shape.insert(out_shape.end(), {2, 3});
        out_shape.insert(out_shape.end(), shape.begin() + axis + 1, shape.end());
        ASSERT_EQ(out.shape(), out_shape);
        const auto vo = out.to_vector<double>();
        for (int64_t i = 0; i < out.size(); ++i) {
          const auto index = unravel(i, out_shape);
          std::vector<int64_t> source(index.begin(), index.begin() + axis);
          // Two output coordinates address the {2, 3} index array, so they are flattened with a
          // row length of 3. Coordinates (1, 2) give position 5, which holds index 1.
          source.push_back(vi[index[axis] * 3 + index[axis + 1]]);
          source.insert(source.end(), index.begin() + axis + 2, index.end());
          ASSERT_EQ(vo[i], va[flat_index(source, shape)]) << "at " << i;
        }
      }
    }
  }
}

TEST(Take, EmbeddingRowsNegativeIndicesAndRangeChecks) {
  const Array table = iota({5, 3}, bfloat16);
  EXPECT_EQ(take(table, array({4, -1, 0}, {3}), 0).to_vector<int>(),
            (std::vector<int>{12, 13, 14, 12, 13, 14, 0, 1, 2}));
  // A scalar index contributes no axes, so the row axis disappears.
  EXPECT_EQ(take(table, array(2), 0).shape(), Shape{3});
  // Without an axis the table is treated as flat, so 7 selects the eighth element and not a row.
  EXPECT_EQ(take(table, array({7}, {1})).to_vector<int>(), std::vector<int>{7});
  EXPECT_EQ(take(table, zeros({0}, int32), 0).shape(), (Shape{0, 3}));
  // With five rows the accepted indices run from -5 to 4; 5 and -6 are the first ones outside. Bad
  // values raise out_of_range, while a float index array raises invalid_argument.
  EXPECT_THROW(take(table, array({5}, {1}), 0), std::out_of_range);
  EXPECT_THROW(take(table, array({-6}, {1}), 0), std::out_of_range);
  EXPECT_THROW(take(table, ones({1}), 0), std::invalid_argument);
}

TEST(Astype, ConvertsBetweenEveryPairOfDtypes) {
  // These values fit the range of each numeric dtype, including uint8, and 0.5 separates
  // truncation from the nonzero test used for bool.
  const Array source = array({0.0f, 1.0f, 3.0f, 100.0f, 0.5f}, {5});
  for (Dtype from : kAllTypes) {
    // Expected values come from the array after this first conversion. From int32, for example,
    // the 0.5 is already 0 before the second conversion.
    const Array a = astype(source, from);
    for (Dtype to : kAllTypes) {
      SCOPED_TRACE(std::string(dtype_name(from)) + " -> " + std::string(dtype_name(to)));
      const Array b = astype(a, to);
      EXPECT_EQ(b.dtype(), to);
      const auto va = a.to_vector<double>(), vb = b.to_vector<double>();
      for (size_t i = 0; i < va.size(); ++i) {
        double expected = va[i];
        // Bool has its own rule: 0.5 becomes true because it is nonzero, whereas truncating would
        // make it 0.
        if (to == bool_)
          expected = va[i] != 0;
        else if (!is_floating_point(to))
          expected = std::trunc(va[i]);
        EXPECT_EQ(vb[i], expected);
      }
    }
  }
}

TEST(Copy, OwnsItsBufferWhileViewsShare) {
  const Array a = iota({2, 3});
  const Array c = copy(a);
  EXPECT_NE(c.raw_data(), a.raw_data());
  EXPECT_EQ(c.to_vector<float>(), a.to_vector<float>());
  EXPECT_EQ(reshape(a, {3, 2}).raw_data(), a.raw_data());
  EXPECT_EQ(contiguous(a).raw_data(), a.raw_data());
}

TEST(Layout, ResultsShareTheInputsBufferExactlyWhereTheHeaderSaysSo) {
  // The middle axis of size 1 allows permutations that change the shape but not the element order,
  // which is where transpose and swapaxes can reuse the buffer.
  const Array a = iota({2, 1, 3});
  struct Case {
    const char* op;
    Array result;
    bool shares;
  };
  // The input and the results stay alive until the comparison, so a new buffer cannot happen to
  // land on the address of a released one.
  const std::vector<Case> cases = {
      {"reshape", reshape(a, {3, 2}), true},
      {"flatten", flatten(a), true},
      {"expand_dims", expand_dims(a, 0), true},
      {"squeeze", squeeze(a), true},
      {"astype to the same dtype", astype(a, float32), true},
      {"astype to another dtype", astype(a, bfloat16), false},
      {"broadcast_to the same shape", broadcast_to(a, {2, 1, 3}), true},
      {"broadcast_to a larger shape", broadcast_to(a, {2, 2, 3}), false},
      {"contiguous", contiguous(a), true},
      {"transpose", transpose(a), false},
      {"transpose moving only an axis of one", transpose(a, {1, 0, 2}), true},
      {"swapaxes of an axis of one", swapaxes(a, 1, 2), true},
      {"swapaxes reordering the elements", swapaxes(a, 0, 2), false},
      {"slice of everything", slice(a, {0, 0, 0}, {2, 1, 3}), true},
      {"slice of a part", slice(a, {0, 0, 1}, {2, 1, 3}), false},
      {"concatenate of one array", concatenate({a}), false},
      {"copy", copy(a), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Both directions count: an unexpected copy fails a row marked true, and unexpected sharing
    // fails a row marked false.
    EXPECT_EQ(c.result.raw_data() == a.raw_data(), c.shares);
  }
}

}  // namespace
}  // namespace tensor
