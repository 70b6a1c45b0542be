// The machine's limits as benchmarks of their own: read bandwidth, float32 FMA peak and
// sgemm on the shapes the kernels are compared with.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench_report.h"
#include "machine_limits.h"
#include "tensor/blas.h"

namespace bench {
namespace {

// Reads the 1 GiB bandwidth array once per iteration in chunks of `chunk` floats, one
// parallel summing read per chunk, and reports GB/s.
void ReadInChunks(benchmark::State& state, int64_t chunk) {
  const float* data = bandwidth_array();
  const double seconds = time_calls(state, [&] {
    for (int64_t first = 0; first < kBandwidthFloats; first += chunk) {
      benchmark::DoNotOptimize(sum_array(data + first, std::min(chunk, kBandwidthFloats - first)));
    }
  });
  state.SetBytesProcessed(state.iterations() * kBandwidthFloats * int64_t{sizeof(float)});
  state.counters["GBps"] = kBandwidthFloats * sizeof(float) / seconds * 1e-9;
}

void BM_ReadBandwidth(benchmark::State& state) { ReadInChunks(state, kBandwidthFloats); }
BENCHMARK(BM_ReadBandwidth)
    ->Name("BM_ReadBandwidth/bytes:1073741824")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same read in chunks of the sizes a decoding step's products read (1-4 MB each). Each
// chunk starts its streams afresh and ends at a barrier, which on some machines costs a
// good part of the long-stream rate; the `ratio` of a decoding step is taken against the
// long stream all the same.
void BM_ChunkedReadBandwidth(benchmark::State& state) {
  ReadInChunks(state, state.range(0) / int64_t{sizeof(float)});
}
BENCHMARK(BM_ChunkedReadBandwidth)
    ->Name("BM_ReadBandwidth/bytes:1073741824")
    ->ArgName("chunk")
    ->Arg(1 << 20)
    ->Arg(2 << 20)
    ->Arg(4 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Fp32Peak(benchmark::State& state) {
  constexpr int64_t kIterations = 10'000'000;
  double flops = 0;
  const double seconds = time_calls(state, [&] { flops = fma_rounds(kIterations); });
  state.counters["GFLOPS"] = flops / seconds * 1e-9;
}
BENCHMARK(BM_Fp32Peak)->UseRealTime()->Unit(benchmark::kMillisecond);

// [m, k] x [n, k]^T, the layout of a linear layer's weight.
void BM_Sgemm(benchmark::State& state) {
  const int m = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1)),
            k = static_cast<int>(state.range(2));
  std::vector<float> a(static_cast<size_t>(m) * k, 0.5f), b(static_cast<size_t>(n) * k, 0.25f),
      c(static_cast<size_t>(m) * n);
  const double peak = fp32_peak_flops();
  const double seconds = time_calls(state, [&] {
    tensor::sgemm(true, m, n, k, 1.0f, a.data(), k, b.data(), k, 0.0f, c.data(), n);
  });
  report_flops(state, 2.0 * m * n * k, seconds, peak);
}
BENCHMARK(BM_Sgemm)
    ->ArgNames({"m", "n", "k"})
    ->Args({160, 3072, 1024})
    ->Args({160, 1024, 3072})
    ->Args({160, 2048, 1024})
    ->Args({8000, 480, 4320})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
