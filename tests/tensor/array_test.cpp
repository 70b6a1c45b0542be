/*
 * Checks the 16-bit float conversions and the array creation and access functions against values
 * worked out in the tests. The rounding tests compare each conversion with nearest_even, which
 * chooses between two neighbouring codes by distance in double; for bfloat16 the neighbours come
 * from the float's own top bits, for float16 from decoding two adjacent codes. The array tests
 * build small arrays and read them back through to_vector or item, so they depend on the readback
 * conversion as well. The generators have constant seeds, so a failing sample comes back on the
 * next run.
 */
#include "tensor/array.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace tensor {
namespace {

// Nearest representable candidate by plain comparison in double; ties go to the even code.
uint16_t nearest_even(double x, uint16_t low_code, uint16_t high_code, double low, double high) {
  // Callers pass low <= x <= high. Floats widen to double exactly and the neighbours lie close to
  // x, so the distances carry no rounding that could hide or invent a tie.
  const double dl = std::abs(x - low), dh = std::abs(high - x);
  if (dl < dh) return low_code;
  if (dh < dl) return high_code;
  // Adjacent codes differ by one, so exactly one is even: a tie above 0x3f81 goes up to 0x3f82, a
  // tie above 0x3f80 stays there.
  return (low_code & 1) ? high_code : low_code;
}

uint16_t reference_bfloat16(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint16_t down = static_cast<uint16_t>(bits >> 16);  // toward zero
  // The sign sits in the top bit, so adding one raises the magnitude for negative values too. A
  // full mantissa carries into the exponent as it should: 0x3fff (1.9921875) + 1 = 0x4000 (2.0).
  const uint16_t up = static_cast<uint16_t>(down + 1);      // away from zero
  const auto as_float = [](uint16_t code) { return std::bit_cast<float>(uint32_t{code} << 16); };
  // Magnitudes are compared because down is the code nearer zero whatever the sign; the code
  // returned still carries the sign bit.
  return nearest_even(std::abs(double(value)), down, up, std::abs(double(as_float(down))),
                      std::abs(double(as_float(up))));
}

TEST(Bfloat16, RoundsToNearestEvenLikeAReferenceSearch) {
  std::mt19937 generator(7);
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               -1.5f,
                               3.14159f,
                               1e-40f,
                               -1e-42f,
                               3.0e38f,
                               std::bit_cast<float>(0x3f808000u),   // tie, even below
                               std::bit_cast<float>(0x3f818000u),   // tie, odd below
                               std::bit_cast<float>(0x3f808001u)};  // just above a tie
  // Random bit patterns, unlike random values from one interval, spread the samples over the
  // exponents, subnormals included, and over both signs.
  for (int i = 0; i < 20000; ++i)
    values.push_back(std::bit_cast<float>(static_cast<uint32_t>(generator())));
  for (float v : values) {
    // Near the top of the range up would be 0x7f80, infinity, whose distance is infinite, so the
    // reference could never round up. The bound stays below bfloat16's largest finite value, about
    // 3.39e38.
    if (std::isnan(v) || std::isinf(v) || std::abs(v) > 3.38e38f) continue;
    EXPECT_EQ(bfloat16_t(v).bits, reference_bfloat16(v)) << v;
  }
  EXPECT_TRUE(std::isnan(float(bfloat16_t(std::numeric_limits<float>::quiet_NaN()))));
  // The only mantissa bit set is among the 16 that bfloat16 drops, so plain rounding would give
  // 0x7f80, infinity. The conversion has to keep some mantissa bit set.
  EXPECT_TRUE(std::isnan(float(bfloat16_t(std::bit_cast<float>(0x7f800001u)))));  // signalling
  EXPECT_EQ(float(bfloat16_t(INFINITY)), INFINITY);
}

TEST(Float16, EveryHalfValueSurvivesTheRoundTripThroughFloat) {
  // The counter is wider than the code: a uint16_t would wrap from 0xffff to 0 and the loop would
  // not end.
  for (uint32_t code = 0; code < 0x10000; ++code) {
    const float value = float16_t::to_float(static_cast<uint16_t>(code));
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(float(float16_t(value))));
      continue;
    }
    // Comparing codes instead of floats also tells -0 (0x8000) from 0, which compare equal as
    // floats.
    EXPECT_EQ(float16_t::from_float(value), code) << std::hex << code;
  }
}

TEST(Float16, RoundsToNearestEvenBetweenNeighbours) {
  std::mt19937 generator(11);
  for (int i = 0; i < 20000; ++i) {
    // A float between two adjacent finite halves (or exactly their midpoint).
    const uint16_t low = static_cast<uint16_t>(generator() % 0x7bff);
    // low is at most 0x7bfe, so low + 1 is at most 0x7bff, the largest finite half, and b is never
    // infinite.
    const double a = float16_t::to_float(low), b = float16_t::to_float(low + 1);
    const double t = (i % 4 == 0) ? 0.5 : std::uniform_real_distribution<double>(0, 1)(generator);
    // A midpoint needs just one mantissa bit more than a half, so float holds it exactly and the
    // tie survives. Other samples may be rounded here, which is harmless since both sides are
    // given x, not t.
    const float x = static_cast<float>(a + (b - a) * t);
    EXPECT_EQ(float16_t::from_float(x), nearest_even(x, low, low + 1, a, b)) << x;
    EXPECT_EQ(float16_t::from_float(-x), 0x8000 | float16_t::from_float(x));
  }
  EXPECT_EQ(float16_t::from_float(65504.0f), 0x7bff);
  // The next step after 65504 would be 65536, so the midpoint is 65520 and 65519 still rounds
  // down.
  EXPECT_EQ(float16_t::from_float(65519.0f), 0x7bff);
  EXPECT_EQ(float16_t::from_float(65520.0f), 0x7c00);  // the tie rounds to infinity
  EXPECT_EQ(float16_t::from_float(0x1p-25f), 0x0000);  // tie with 0 rounds to even 0
  // This is three quarters of the smallest subnormal, 2^-24, so it rounds up to code 1.
  EXPECT_EQ(float16_t::from_float(0x1.8p-25f), 0x0001);
}

TEST(Array, AccessorsReportShapeDtypeAndSizes) {
  const Array a = zeros({2, 3, 5}, bfloat16);
  EXPECT_EQ(a.shape(), (Shape{2, 3, 5}));
  EXPECT_EQ(a.shape(-1), 5);
  EXPECT_EQ(a.shape(0), 2);
  // With three axes the valid arguments run from -3 to 2, and negative ones count from the end.
  EXPECT_THROW(a.shape(3), std::out_of_range);
  EXPECT_THROW(a.shape(-4), std::out_of_range);
  EXPECT_EQ(a.ndim(), 3);
  EXPECT_EQ(a.size(), 30);
  EXPECT_EQ(a.nbytes(), 60u);
  EXPECT_EQ(a.itemsize(), 2u);
  EXPECT_NO_THROW(a.data<bfloat16_t>());
  EXPECT_THROW(a.data<float>(), std::invalid_argument);
}

TEST(Array, CreationFunctionsFillEveryDtype) {
  for (Dtype dtype : {float32, float16, bfloat16, int32, uint32, uint8, bool_}) {
    SCOPED_TRACE(dtype_name(dtype));
    EXPECT_EQ(zeros({3, 1}, dtype).to_vector<double>(), std::vector<double>(3, 0.0));
    EXPECT_EQ(ones({4}, dtype).to_vector<double>(), std::vector<double>(4, 1.0));
    EXPECT_EQ(full({2}, 1.0f, dtype).dtype(), dtype);
    EXPECT_EQ(array({1, 0, 1}, {3}, dtype).to_vector<int>(), (std::vector<int>{1, 0, 1}));
  }
  EXPECT_EQ(full({2, 2}, -2.5f).to_vector<float>(), std::vector<float>(4, -2.5f));
  EXPECT_EQ(arange(5).to_vector<int>(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(arange(5).dtype(), int32);
  // The stop is excluded. The step 0.25 is exact in binary, so exact equality is a fair test.
  EXPECT_EQ(arange(1.0, 2.0, 0.25).to_vector<float>(), (std::vector<float>{1, 1.25, 1.5, 1.75}));
  EXPECT_EQ(arange(3.0, 0.0, -1.0, int32).to_vector<int>(), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(arange(2.0, 2.0).size(), 0);
  EXPECT_THROW(arange(0.0, 1.0, 0.0), std::invalid_argument);
  EXPECT_EQ(array(2.5).shape(), Shape{});
  EXPECT_EQ(array(2.5).item<float>(), 2.5f);
  EXPECT_EQ(array(7).dtype(), int32);
  EXPECT_EQ(array(std::vector<uint32_t>{1, 2}, {2}).dtype(), uint32);
  EXPECT_EQ(array({1.5f, 2.5f}, {2}, int32).to_vector<int>(), (std::vector<int>{1, 2}));
}

TEST(Array, ArangeTakesItsDtypeFromTheKindOfBounds) {
  struct Case {
    const char* call;
    Array result;
    Dtype dtype;
    std::vector<double> values;
  };
  const std::vector<Case> cases = {
      {"arange(4)", arange(4), int32, {0, 1, 2, 3}},
      {"arange(0, 4)", arange(0, 4), int32, {0, 1, 2, 3}},
      {"arange(int64 1, int 7, 3)", arange(int64_t{1}, 7, 3), int32, {1, 4}},
      {"arange(5, 1, -2)", arange(5, 1, -2), int32, {5, 3}},
      {"arange(0, 3, 1, float32)", arange(0, 3, 1, float32), float32, {0, 1, 2}},
      {"arange(0.0, 4.0)", arange(0.0, 4.0), float32, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.result.dtype(), c.dtype);
    EXPECT_EQ(c.result.to_vector<double>(), c.values);
  }
}

TEST(Array, RejectsValuesThatDoNotFillTheShapeAndNegativeOrHugeShapes) {
  EXPECT_THROW(array({1.0f, 2.0f}, {3}), std::invalid_argument);
  EXPECT_THROW(zeros({2, -1}), std::invalid_argument);
  // The element count itself, 2^80, does not fit in int64_t, whereas in the next case the count
  // fits and only count times 4 bytes, 2^64, does not.
  EXPECT_THROW(zeros({int64_t{1} << 40, int64_t{1} << 40}), std::invalid_argument);
  EXPECT_THROW(zeros({int64_t{1} << 62}, float32), std::invalid_argument);  // bytes overflow
  EXPECT_THROW(zeros({2}).item<float>(), std::invalid_argument);
}

TEST(Array, ItemAndToVectorConvertFromTheStoredType) {
  EXPECT_EQ(array(std::vector<uint32_t>{7}, {}).item<int>(), 7);
  EXPECT_EQ(array({0.5f, 1.5f}, {2}, bfloat16).to_vector<float>(),
            (std::vector<float>{0.5f, 1.5f}));
  // Conversion to an integer truncates toward zero; a floor would give -4.
  EXPECT_EQ(array({-3.7f}, {1}).to_vector<int32_t>(), (std::vector<int32_t>{-3}));
  EXPECT_EQ(array({0.0f, 2.0f}, {2}, bool_).to_vector<int>(), (std::vector<int>{0, 1}));
}

TEST(Array, WrapsForeignMemoryAndCopiesRawBytes) {
  auto storage = std::make_shared<std::vector<float>>(std::vector<float>{1, 2, 3, 4});
  Array wrapped({2, 2}, float32, storage, storage->data());
  EXPECT_EQ(wrapped.to_vector<float>(), (*storage));
  storage.reset();  // the array keeps its owner alive
  EXPECT_EQ(wrapped.to_vector<float>()[3], 4.0f);

  const uint16_t raw[3] = {0x3f80, 0x4000, 0xc040};  // bfloat16 1, 2, -3
  const Array copied = array_from_bytes(raw, sizeof raw, {3}, bfloat16);
  EXPECT_EQ(copied.to_vector<float>(), (std::vector<float>{1, 2, -3}));
  // Three elements of two bytes are 6 bytes, but shape {2} needs 4; a surplus is refused like a
  // shortage.
  EXPECT_THROW(array_from_bytes(raw, sizeof raw, {2}, bfloat16), std::invalid_argument);
}

TEST(Array, FormatsShapesForMessages) {
  EXPECT_EQ(format_shape({}), "[]");
  EXPECT_EQ(format_shape({2, 0, 17}), "[2, 0, 17]");
}

}  // namespace
}  // namespace tensor
