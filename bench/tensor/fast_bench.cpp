// conv2d on the encoder's second convolution, linear on the encoder's feed-forward
// products (one window of 104 rows, or 13 of a window's growing last chunk) with float32 and
// bfloat16 weights, and attention over one encoder window (130 positions) and a long
// utterance (1300 positions). Compute-bound: ratio is GFLOP/s
// over sgemm's on the equivalent product (conv2d) or over the float32 FMA peak
// (attention, whose own peak is that of its two products); linear's is over sgemm's on the
// same product with float32 weights.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench_report.h"
#include "machine_limits.h"
#include "tensor/array.h"
#include "tensor/conv.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace bench {
namespace {

// images x [height, width, channels] -> [height / 2, width / 2, channels] with a 3 x 3
// kernel, stride 2, padding 1: the encoder's second and third layers.
void BM_Conv2d(benchmark::State& state) {
  const int64_t images = state.range(0), height = state.range(1), width = state.range(2),
                channels = state.range(3);
  const tensor::Array input = tensor::full({images, height, width, channels}, 0.5f);
  const tensor::Array weight = tensor::full({channels, 3, 3, channels}, 0.01f);
  const int64_t ho = (height + 1) / 2, wo = (width + 1) / 2;
  const int64_t pixels = images * ho * wo, depth = 9 * channels;
  const double limit = sgemm_flops(pixels, channels, depth);
  const double seconds = time_calls(state, [&] {
    benchmark::DoNotOptimize(tensor::conv2d(input, weight, {2, 2}, {1, 1}));
  });
  report_flops(state, 2.0 * pixels * channels * depth, seconds, limit);
}
BENCHMARK(BM_Conv2d)
    ->ArgNames({"images", "height", "width", "channels"})
    ->Args({10, 64, 50, 480})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// x [rows, in] float32 times weights [out, in] of the dtype `bf16` says, with a bias.
void BM_Linear(benchmark::State& state) {
  const int64_t rows = state.range(0), out = state.range(1), in = state.range(2);
  const tensor::Dtype dtype = state.range(3) ? tensor::Dtype::bfloat16 : tensor::Dtype::float32;
  const tensor::Array x = tensor::full({rows, in}, 0.5f);
  const tensor::Array weight = tensor::astype(tensor::full({out, in}, 0.01f), dtype);
  const tensor::Array bias = tensor::astype(tensor::full({out}, 0.1f), dtype);
  const double limit = sgemm_flops(rows, out, in);
  const double seconds =
      time_calls(state, [&] { benchmark::DoNotOptimize(tensor::linear(x, weight, bias)); });
  report_flops(state, 2.0 * rows * out * in, seconds, limit);
}
BENCHMARK(BM_Linear)
    ->ArgNames({"rows", "out", "in", "bf16"})
    ->ArgsProduct({{13, 104}, {3584}, {896}, {0, 1}})
    ->ArgsProduct({{13, 104}, {896}, {3584}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The encoder's self-attention: 16 heads of 64 and a boolean [L, L] mask, either all
// true (window:0) or the encoder's block-diagonal windows of 104 positions, whose masked
// key blocks the kernel skips. GFLOPS counts the admissible query-key pairs only.
void BM_Attention(benchmark::State& state) {
  const int64_t positions = state.range(0), window = state.range(1), heads = 16, head_dim = 64;
  const tensor::Shape shape{1, heads, positions, head_dim};
  const tensor::Array q = tensor::full(shape, 0.1f), k = tensor::full(shape, 0.2f),
                      v = tensor::full(shape, 0.3f);
  std::vector<uint8_t> keep(positions * positions);
  int64_t pairs = 0;
  for (int64_t i = 0; i < positions; ++i) {
    for (int64_t j = 0; j < positions; ++j) {
      keep[i * positions + j] = window == 0 || i / window == j / window;
      pairs += keep[i * positions + j];
    }
  }
  const tensor::Array mask = tensor::array_from_bytes(keep.data(), keep.size(),
                                                      {positions, positions}, tensor::Dtype::bool_);
  const double peak = fp32_peak_flops();
  const double seconds = time_calls(state, [&] {
    benchmark::DoNotOptimize(
        tensor::fast::scaled_dot_product_attention(q, k, v, 0.125f, "array", mask));
  });
  report_flops(state, 4.0 * heads * pairs * head_dim, seconds, peak);
}
BENCHMARK(BM_Attention)
    ->ArgNames({"positions", "window"})
    ->Args({130, 0})
    ->Args({1300, 0})
    ->Args({1300, 104})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
