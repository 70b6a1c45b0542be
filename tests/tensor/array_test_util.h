// Test helpers for the array layer: deterministic inputs rounded to a dtype, plain
// broadcasting index arithmetic for reference loops, and tolerant comparison.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tensor/array.h"

namespace tensor::testing {

// An array of shape with deterministic values uniform in [low, high), rounded to dtype.
inline Array random_array(const Shape& shape, Dtype dtype, float low = -2.0f, float high = 2.0f,
                          uint32_t seed = 1) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> distribution(low, high);
  std::vector<float> values(static_cast<size_t>(shape_size(shape)));
  for (float& v : values) v = distribution(generator);
  if (!is_floating_point(dtype)) {
    for (float& v : values) v = std::floor(v);
  }
  return array(values, shape, dtype);
}

// Row-major multi-index of flat position i in shape.
inline std::vector<int64_t> unravel(int64_t i, const Shape& shape) {
  std::vector<int64_t> index(shape.size());
  for (size_t axis = shape.size(); axis-- > 0;) {
    index[axis] = i % shape[axis];
    i /= shape[axis];
  }
  return index;
}

// Flat position in in_shape of the element that out_index of out_shape reads when in_shape
// is broadcast to out_shape.
inline int64_t broadcast_source(const std::vector<int64_t>& out_index, const Shape& in_shape,
                                const Shape& out_shape) {
  const size_t lead = out_shape.size() - in_shape.size();
  int64_t flat = 0;
  for (size_t axis = 0; axis < in_shape.size(); ++axis) {
    const int64_t i = in_shape[axis] == 1 ? 0 : out_index[lead + axis];
    flat = flat * in_shape[axis] + i;
  }
  return flat;
}

// x rounded to dtype, as a double.
inline double round_to(double x, Dtype dtype) {
  return dispatch_dtype(dtype, [x](auto tag) {
    return convert_element<double>(convert_element<decltype(tag)>(static_cast<float>(x)));
  });
}

// Relative tolerance for results rounded to dtype and computed in a different order.
inline double tolerance(Dtype dtype) {
  switch (dtype) {
    case Dtype::bfloat16:
      return 1.0 / 128;
    case Dtype::float16:
      return 1.0 / 1024;
    case Dtype::float32:
      return 2e-6;
    default:
      return 0;
  }
}

// Expects actual's shape, dtype and values to match expected (doubles) within the dtype's
// tolerance (relative, with the same amount as an absolute floor).
inline void expect_close(const Array& actual, const Shape& shape, Dtype dtype,
                         const std::vector<double>& expected, double scale = 1.0) {
  ASSERT_EQ(actual.shape(), shape);
  ASSERT_EQ(actual.dtype(), dtype);
  const std::vector<double> values = actual.to_vector<double>();
  ASSERT_EQ(values.size(), expected.size());
  const double tol = tolerance(dtype) * scale;
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(values[i])) << "at " << i;
    } else {
      EXPECT_NEAR(values[i], expected[i], tol * std::max(1.0, std::abs(expected[i]))) << "at " << i;
    }
  }
}

}  // namespace tensor::testing
