// The AVX-512 dense products against a plain loop, on shapes around their panel (32 rows),
// tile (12 columns) and pair (odd k) edges; and linear and conv2d, whichever path they take
// on this processor, against the same loop (the last two cases span several of the blocks in
// which the portable path widens bfloat16 weights).
#include "tensor/internal/dense_product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tensor/conv.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

// Sizes of one product: a is [m, k], b is [n, k] with its rows as the output columns, and the
// result is [m, n].
struct Case {
  int64_t m, n, k;
};
// The sizes sit on or next to the edges: 31, 32 and 33 rows around one panel, 12, 13 and 25
// columns around one and two tiles, and k = 7, 129 and 33 for a last unpaired element.
constexpr Case kCases[] = {{8, 1, 1},      {31, 12, 2},    {32, 13, 7},
                           {33, 25, 64},   {70, 40, 129},  {97, 200, 33},
                           {130, 24, 896}, {9, 300, 2000}, {1, 300, 2000}};

// Values of dtype in [-1, 1] as float32 (already rounded to dtype).
std::vector<float> randomValues(int64_t count, Dtype dtype, unsigned seed) {
  // A fresh generator for each call makes the result depend on count, dtype and seed alone, so the
  // operands need different seeds to differ from one another.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(count));
  for (float& x : v) x = u(rng);
  return astype(array(v, {count}), dtype).to_vector<float>();
}

// c[i, j] = sum over l of a[i, l] * b[j, l] + bias[j], in double.
std::vector<float> referenceProduct(const std::vector<float>& a, const std::vector<float>& b,
                                    const std::vector<float>& bias, const Case& c) {
  std::vector<float> out(size_t(c.m * c.n));
  for (int64_t i = 0; i < c.m; ++i)
    for (int64_t j = 0; j < c.n; ++j) {
      // The bias is added once per column, before the products, and the sum is narrowed to float
      // only at the end, so the reference carries a single float rounding.
      double sum = bias[size_t(j)];
      for (int64_t l = 0; l < c.k; ++l) sum += double(a[i * c.k + l]) * b[j * c.k + l];
      out[i * c.n + j] = float(sum);
    }
  return out;
}

// float32 sums of k products drift by about sqrt(k) roundings.
double sumTolerance(int64_t k) { return 2e-6 * std::sqrt(double(k)); }

void expectNear(const std::vector<float>& got, const std::vector<float>& want, double tolerance) {
  // A failed ASSERT leaves only this helper; the calling test goes on with its next step. The
  // length check comes first because the loop indexes want by got's size.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tolerance * (1.0 + std::fabs(want[i]))) << "at " << i;
}

class DenseProduct : public testing::TestWithParam<Dtype> {};

TEST_P(DenseProduct, KernelEqualsThePlainLoop) {
  const Dtype dtype = GetParam();
  // The kernel is called directly here, so it may run only where it is supported. The linear and
  // conv2d tests below have no such check because those functions choose their own path.
  if (!kernels::dense_product_supported(dtype)) GTEST_SKIP() << "no AVX-512 kernel here";
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k);
    const std::vector<float> a = randomValues(c.m * c.k, dtype, 1),
                             b = randomValues(c.n * c.k, dtype, 2),
                             bias = randomValues(c.n, Dtype::float32, 3);
    // The values were already rounded to dtype, so this conversion is exact and the kernel and the
    // reference see equal operands. The bias stays float32, as does the output.
    const Array a16 = astype(array(a, {c.m, c.k}), dtype),
                b16 = astype(array(b, {c.n, c.k}), dtype);
    std::vector<float> out(size_t(c.m * c.n));
    kernels::dense_product_rows(a16.raw_data(), c.m, c.k, dtype, b16.raw_data(), c.n, bias.data(),
                                out.data());
    expectNear(out, referenceProduct(a, b, bias, c), sumTolerance(c.k));
    // Packed in uneven pieces, without bias, into wider rows of c.
    kernels::PackedRows packed(c.m, c.k, dtype);
    const size_t row_bytes = size_t(c.k) * size_of(dtype);
    // Pieces of five rows do not line up with the 32-row panel: with m = 70 the piece starting at
    // row 30 covers rows 30 to 34 and straddles the edge. The last piece is cut to what is left,
    // as with m = 33, where it has 3 rows.
    for (int64_t first = 0; first < c.m; first += 5)
      packed.pack(first, std::min<int64_t>(5, c.m - first),
                  static_cast<const uint8_t*>(a16.raw_data()) + first * row_bytes, c.k);
    // Each output row gets three extra floats holding -7, so a write past column n shows up in the
    // check below.
    std::vector<float> wide(size_t(c.m * (c.n + 3)), -7.0f);
    kernels::dense_product(packed, c.n, b16.raw_data(), c.k, nullptr, wide.data(), c.n + 3);
    // The packed call gets a null bias, so its reference uses zeros instead of the bias drawn
    // above.
    const std::vector<float> noBias =
        referenceProduct(a, b, std::vector<float>(size_t(c.n), 0.0f), c);
    for (int64_t i = 0; i < c.m; ++i) {
      for (int64_t j = 0; j < c.n; ++j)
        ASSERT_NEAR(wide[i * (c.n + 3) + j], noBias[i * c.n + j],
                    sumTolerance(c.k) * (1 + std::fabs(noBias[i * c.n + j])));
      // Exact comparison: the padding must be untouched, not just close.
      for (int64_t j = c.n; j < c.n + 3; ++j) ASSERT_EQ(wide[i * (c.n + 3) + j], -7.0f);
    }
  }
}

TEST_P(DenseProduct, LinearEqualsThePlainLoopRoundedToItsDtype) {
  const Dtype dtype = GetParam();
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "m " << c.m << " n " << c.n << " k " << c.k);
    // Unlike the kernel test, the bias is rounded to dtype as well, since linear takes it as an
    // array of that dtype.
    const std::vector<float> a = randomValues(c.m * c.k, dtype, 4),
                             b = randomValues(c.n * c.k, dtype, 5),
                             bias = randomValues(c.n, dtype, 6);
    const Array y = linear(astype(array(a, {c.m, c.k}), dtype), astype(array(b, {c.n, c.k}), dtype),
                           astype(array(bias, {c.n}), dtype));
    EXPECT_EQ(y.dtype(), dtype);
    const std::vector<float> want =
        astype(array(referenceProduct(a, b, bias, c), {c.m * c.n}), dtype).to_vector<float>();
    // Both sides are rounded to dtype, so two nearly equal sums may land on neighbouring bfloat16
    // values. Those are at most 2^-7 = 0.0078 apart relative to the value, which 8e-3 just covers.
    expectNear(y.to_vector<float>(), want, dtype == Dtype::float32 ? sumTolerance(c.k) : 8e-3);
  }
}

TEST_P(DenseProduct, Conv2dEqualsThePlainLoop) {
  const Dtype dtype = GetParam();
  // Images [2, 9, 11, cin], 3 x 3 kernel, stride 2, padding 1, as the audio front end.
  for (const int64_t cin : {1, 5, 16}) {
    // The output sizes follow from the fixed stride, padding and kernel: (9 + 2 - 2 - 1) / 2 + 1 =
    // 5 rows and (11 + 2 - 2 - 1) / 2 + 1 = 6 columns. They must be changed together with h and w.
    const int64_t n = 2, h = 9, w = 11, cout = 14, ho = 5, wo = 6;
    const std::vector<float> x = randomValues(n * h * w * cin, dtype, 7),
                             k = randomValues(cout * 9 * cin, dtype, 8);
    const Array y = conv2d(astype(array(x, {n, h, w, cin}), dtype),
                           astype(array(k, {cout, 3, 3, cin}), dtype), {2, 2}, {1, 1});
    ASSERT_EQ(y.shape(), (Shape{n, ho, wo, cout}));
    EXPECT_EQ(y.dtype(), dtype);
    std::vector<float> want(size_t(n * ho * wo * cout));
    for (int64_t b = 0; b < n; ++b)
      for (int64_t oy = 0; oy < ho; ++oy)
        for (int64_t ox = 0; ox < wo; ++ox)
          for (int64_t o = 0; o < cout; ++o) {
            double sum = 0;
            for (int64_t i = 0; i < 3; ++i)
              for (int64_t j = 0; j < 3; ++j) {
                // Output row 0 starts at input row -1, in the padding, and row 4 reaches input row
                // 9, one past the last; the check below drops both.
                const int64_t iy = 2 * oy - 1 + i, ix = 2 * ox - 1 + j;
                if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
                for (int64_t c = 0; c < cin; ++c)
                  sum += double(x[((b * h + iy) * w + ix) * cin + c]) *
                         k[((o * 3 + i) * 3 + j) * cin + c];
              }
            want[((b * ho + oy) * wo + ox) * cout + o] = float(sum);
          }
    // Rounds the reference to dtype once, after the full sum, so that it is compared in the
    // precision of y.
    want = astype(array(want, {int64_t(want.size())}), dtype).to_vector<float>();
    expectNear(y.to_vector<float>(), want, dtype == Dtype::float32 ? 1e-5 : 8e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, DenseProduct, testing::Values(Dtype::float32, Dtype::bfloat16),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names,
                           // and they must be unique within the suite, so a further dtype needs
                           // its own name here.
                           return std::string(info.param == Dtype::float32 ? "float32"
                                                                           : "bfloat16");
                         });

}  // namespace
}  // namespace tensor
