/*
 * Checks random draws statistically and by replay. Samples are turned into doubles and their mean
 * and spread compared with what was asked for, while the other tests compare whole vectors for
 * equality. Draws without a key share one global stream, so those tests call random::seed first
 * and their results depend on the order of the calls.
 */
#include "tensor/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace tensor {
namespace {

struct Moments {
  double mean, std;
};

// The squares are divided by n, not n - 1, which makes no visible difference at about 100,000
// values.
Moments moments(const Array& a) {
  const auto v = a.to_vector<double>();
  double total = 0, squares = 0;
  for (double x : v) total += x;
  const double mean = total / v.size();
  for (double x : v) squares += (x - mean) * (x - mean);
  return {mean, std::sqrt(squares / v.size())};
}

TEST(Random, DistributionsHaveTheRequestedMomentsRangeAndDtype) {
  random::seed(3);
  for (Dtype dtype : {float32, float16, bfloat16}) {
    SCOPED_TRACE(dtype_name(dtype));
    const Array n = random::normal({200, 500}, dtype, 2.0f, 0.5f);
    EXPECT_EQ(n.shape(), (Shape{200, 500}));
    EXPECT_EQ(n.dtype(), dtype);
    const Moments mn = moments(n);
    // With 100,000 values the standard error of the mean is 0.5 / sqrt(100000), about 0.0016, so
    // 0.01 leaves roughly six of them.
    EXPECT_NEAR(mn.mean, 2.0, 0.01);
    EXPECT_NEAR(mn.std, 0.5, 0.01);

    const Array u = random::uniform(-1.0f, 3.0f, {100001}, dtype);
    const auto values = u.to_vector<double>();
    for (double v : values) {
      ASSERT_GE(v, -1.0);
      // The upper bound is inclusive: bfloat16 values between 2 and 4 are 1/64 apart, so a draw
      // just below 3 may round to 3.
      ASSERT_LE(v, 3.0);
    }
    const Moments mu = moments(u);
    EXPECT_NEAR(mu.mean, 1.0, 0.02);
    EXPECT_NEAR(mu.std, 4.0 / std::sqrt(12.0), 0.02);
  }
  EXPECT_EQ(random::normal({0}).size(), 0);
  EXPECT_EQ(random::normal({3}).size(), 3);  // odd counts fill the last element too
  EXPECT_THROW(random::normal({2}, int32), std::invalid_argument);
  EXPECT_THROW(random::uniform(1.0f, 0.0f, {2}), std::invalid_argument);
}

TEST(Random, SeedAndKeysReproduceTheSameValues) {
  random::seed(42);
  const auto first = random::normal({64}).to_vector<float>();
  const auto second = random::normal({64}).to_vector<float>();
  EXPECT_NE(first, second);
  random::seed(42);
  EXPECT_EQ(random::normal({64}).to_vector<float>(), first);

  const Array key = random::key(7);
  EXPECT_EQ(key.dtype(), uint32);
  EXPECT_EQ(key.shape(), Shape{2});
  const auto keyed = random::uniform(0.0f, 1.0f, {32}, float32, key).to_vector<float>();
  random::normal({10});  // the global stream does not affect keyed draws
  EXPECT_EQ(random::uniform(0.0f, 1.0f, {32}, float32, key).to_vector<float>(), keyed);
  EXPECT_NE(random::uniform(0.0f, 1.0f, {32}, float32, random::key(8)).to_vector<float>(), keyed);
  EXPECT_THROW(random::normal({2}, float32, 0, 1, zeros({3}, uint32)), std::invalid_argument);
}

TEST(Random, ScopedStateStartsFreshAndRestoresThePreviousStream) {
  random::seed(5);
  random::normal({3});
  // Replays seed 5 and the draw of three to learn what must follow them. This moves the global
  // stream, so it has to run before the stream is seeded again below.
  const auto expected_next = [] {
    random::seed(5);
    random::normal({3});
    return random::normal({8}).to_vector<float>();
  }();
  random::seed(5);
  random::normal({3});
  std::vector<float> inside_outer, inside_inner;
  {
    random::ScopedRandomState scope;
    inside_outer = random::normal({8}).to_vector<float>();
    {
      random::ScopedRandomState nested(0);
      inside_inner = random::normal({8}).to_vector<float>();
    }
  }
  EXPECT_EQ(inside_outer, inside_inner);  // both scopes start from seed 0
  EXPECT_EQ(random::normal({8}).to_vector<float>(), expected_next);
}

}  // namespace
}  // namespace tensor
