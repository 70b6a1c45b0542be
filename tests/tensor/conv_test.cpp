/*
 * Compares conv2d with a direct seven-level loop over image, output position, output channel,
 * kernel cell and input channel. Images are laid out [n, h, w, channels] and weights [cout, kh,
 * kw, cin], so the channel is the fastest index in both. The reference reads the inputs back from
 * the arrays, after rounding to the case's dtype, so it multiplies the values conv2d was given. A
 * second test checks that unusable shapes and parameters throw.
 */
#include "tensor/conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernel_testing.h"
#include "tensor/array.h"

namespace tensor {
namespace {

using testing::random_values;

struct ConvCase {
  // n may be 0: the shape and dtype are still checked, while the value loops do nothing.
  int64_t n, h, w, cin, cout, kh, kw;
  int sh, sw, ph, pw, dh, dw;
  Dtype dtype;
};

// Padding at every edge, strides that do not divide the size, dilation, one channel in
// (the encoder's first layer) and 1 x 1 kernels.
const std::vector<ConvCase> kConvCases = {
    {2, 16, 10, 1, 8, 3, 3, 2, 2, 1, 1, 1, 1, Dtype::float32},
    {1, 7, 9, 5, 6, 3, 3, 2, 2, 1, 1, 1, 1, Dtype::float32},
    {3, 8, 5, 16, 4, 3, 3, 1, 1, 1, 1, 1, 1, Dtype::float32},
    {1, 9, 9, 3, 2, 3, 2, 1, 2, 2, 0, 2, 1, Dtype::float32},
    {2, 4, 6, 7, 3, 1, 1, 1, 1, 0, 0, 1, 1, Dtype::float32},
    {1, 5, 5, 2, 3, 5, 5, 1, 1, 0, 0, 1, 1, Dtype::float32},
    {2, 12, 10, 32, 32, 3, 3, 2, 2, 1, 1, 1, 1, Dtype::bfloat16},
    {0, 4, 4, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, Dtype::float32},
};

TEST(Conv2d, MatchesPlainLoopWithPaddingAtTheEdges) {
  for (const ConvCase& c : kConvCases) {
    SCOPED_TRACE(::testing::Message()
                 << "[" << c.n << ", " << c.h << ", " << c.w << ", " << c.cin << "] * [" << c.cout
                 << ", " << c.kh << ", " << c.kw << "] stride " << c.sh << "x" << c.sw << " pad "
                 << c.ph << "x" << c.pw << " dilation " << c.dh << "x" << c.dw);
    const Array input =
        array(random_values(c.n * c.h * c.w * c.cin, 1), {c.n, c.h, c.w, c.cin}, c.dtype);
    const Array weight =
        array(random_values(c.cout * c.kh * c.kw * c.cin, 2), {c.cout, c.kh, c.kw, c.cin}, c.dtype);
    const Array out = conv2d(input, weight, {c.sh, c.sw}, {c.ph, c.pw}, {c.dh, c.dw});
    // The dilated kernel spans dh * (kh - 1) + 1 cells, and the division drops a last partial
    // stride. In the first case the height is (16 + 2 - 2 - 1) / 2 + 1 = 8 and the width (10 + 2 -
    // 2 - 1) / 2 + 1 = 5.
    const int64_t ho = (c.h + 2 * c.ph - c.dh * (c.kh - 1) - 1) / c.sh + 1;
    const int64_t wo = (c.w + 2 * c.pw - c.dw * (c.kw - 1) - 1) / c.sw + 1;
    ASSERT_EQ(out.shape(), (Shape{c.n, ho, wo, c.cout}));
    ASSERT_EQ(out.dtype(), c.dtype);
    const auto x = input.to_vector<float>(), wv = weight.to_vector<float>(),
               y = out.to_vector<float>();
    for (int64_t n = 0; n < c.n; ++n) {
      for (int64_t oy = 0; oy < ho; ++oy) {
        for (int64_t ox = 0; ox < wo; ++ox) {
          for (int64_t o = 0; o < c.cout; ++o) {
            double sum = 0, magnitude = 0;
            for (int64_t i = 0; i < c.kh; ++i) {
              for (int64_t j = 0; j < c.kw; ++j) {
                const int64_t iy = oy * c.sh - c.ph + i * c.dh, ix = ox * c.sw - c.pw + j * c.dw;
                // Cells in the padding count as zero, so skipping them gives the same sum and
                // avoids reading outside x.
                if (iy < 0 || iy >= c.h || ix < 0 || ix >= c.w) continue;
                for (int64_t ch = 0; ch < c.cin; ++ch) {
                  const double term = double(x[((n * c.h + iy) * c.w + ix) * c.cin + ch]) *
                                      wv[((o * c.kh + i) * c.kw + j) * c.cin + ch];
                  sum += term;
                  magnitude += std::abs(term);
                }
              }
            }
            // The tolerance scales with the sum of absolute terms, not with the result: when terms
            // cancel, the result can be near zero while the rounding error still follows the size
            // of the terms.
            const double rel = c.dtype == Dtype::float32 ? 1e-5 : 1e-2;
            ASSERT_NEAR(y[((n * ho + oy) * wo + ox) * c.cout + o], sum, rel * magnitude + 1e-6)
                << n << ", " << oy << ", " << ox << ", " << o;
          }
        }
      }
    }
  }
}

TEST(Conv2d, RejectsMismatchedChannelsAndGroups) {
  const Array input = zeros({1, 4, 4, 3});
  EXPECT_THROW(conv2d(input, zeros({2, 3, 3, 4})), std::invalid_argument);
  EXPECT_THROW(conv2d(input, zeros({2, 3, 3, 3}), {1, 1}, {0, 0}, {1, 1}, 3),
               std::invalid_argument);
  // A 5 x 5 kernel does not fit in a 4 x 4 image without padding, so there is no output position.
  EXPECT_THROW(conv2d(input, zeros({2, 5, 5, 3})), std::invalid_argument);
  EXPECT_THROW(conv2d(input, zeros({2, 3, 3, 3}), {0, 1}), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
