// quantized_matmul on the decoder's projection shapes and its vocabulary projection, with
// the checkpoint's arrays (BM_QuantizedMatmul) and with a QuantizedMatrix prepared from
// them (BM_QuantizedMatrix, what the model's layers hold): one activation row is bound by
// memory (ratio = weight bytes per second / the read bandwidth measured side by side, see
// time_streaming_calls), 160 rows by arithmetic (ratio = GFLOP/s / sgemm's on the same
// shape).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bench_report.h"
#include "machine_limits.h"
#include "tensor/array.h"
#include "tensor/quantized.h"

namespace bench {
namespace {

constexpr int kGroupSize = 64;

struct PackedWeights {
  tensor::Array weight, scales, biases;
  int64_t bytes;  // packed words plus scales and biases
  std::optional<tensor::QuantizedMatrix> prepared;
};

// Random packed words; scales and biases in bfloat16 as in the checkpoints.
PackedWeights random_weights(int64_t out, int64_t in, int bits) {
  tensor::Array weight({out, in * bits / 32}, tensor::Dtype::uint32);
  uint32_t* words = weight.data<uint32_t>();
  uint64_t state = 0x9e3779b97f4a7c15ull;
  for (int64_t i = 0; i < weight.size(); ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    words[i] = static_cast<uint32_t>(state >> 32);
  }
  const tensor::Shape params{out, in / kGroupSize};
  return {weight, tensor::full(params, 0.01f, tensor::Dtype::bfloat16),
          tensor::full(params, -0.05f, tensor::Dtype::bfloat16),
          static_cast<int64_t>(weight.nbytes()) + 2 * out * (in / kGroupSize) * 2, std::nullopt};
}

// Which form of the matrix a benchmark multiplies with.
enum class Form { arrays, prepared };

void run_quantized_matmul(benchmark::State& state, tensor::Dtype activations, Form form) {
  const int64_t rows = state.range(0), out = state.range(1), in = state.range(2);
  const int bits = static_cast<int>(state.range(3));
  // One row streams the weights from memory as a decoder step does, so it cycles
  // through copies that together exceed the last-level cache.
  constexpr int64_t kStreamBytes = int64_t{128} << 20;
  std::vector<PackedWeights> copies{random_weights(out, in, bits)};
  while (rows == 1 && static_cast<int64_t>(copies.size()) * copies[0].bytes < kStreamBytes) {
    copies.push_back(random_weights(out, in, bits));
  }
  if (form == Form::prepared) {
    for (PackedWeights& c : copies)
      c.prepared.emplace(c.weight, c.scales, c.biases, kGroupSize, bits);
  }
  const PackedWeights& w = copies[0];
  const tensor::Array x = tensor::full({rows, in}, 0.5f, activations);
  const auto call = [&](size_t copy) {
    const PackedWeights& c = copies[copy];
    benchmark::DoNotOptimize(c.prepared ? c.prepared->matmul(x)
                                        : tensor::quantized_matmul(x, c.weight, c.scales, c.biases,
                                                                   true, kGroupSize, bits));
  };
  if (rows == 1) {
    const auto calls_per_pass = static_cast<int64_t>(copies.size());
    const StreamingTiming t =
        time_streaming_calls(state, calls_per_pass, calls_per_pass * w.bytes,
                             [&](int64_t i) { call(static_cast<size_t>(i)); });
    state.SetBytesProcessed(state.iterations() * w.bytes);
    state.counters["GBps"] = w.bytes / t.seconds_per_call * 1e-9;
    state.counters["bandwidth_GBps"] = t.bandwidth * 1e-9;
    state.counters["ratio"] = w.bytes / t.seconds_per_call / t.bandwidth;
    state.counters["stalls"] = static_cast<double>(t.stalls);
  } else {
    const double sgemm = sgemm_flops(rows, out, in);
    report_flops(state, 2.0 * rows * out * in, time_calls(state, [&] { call(0); }), sgemm);
  }
}

void BM_QuantizedMatmul(benchmark::State& state) {
  run_quantized_matmul(state, tensor::Dtype::float32, Form::arrays);
}

void BM_QuantizedMatrix(benchmark::State& state) {
  run_quantized_matmul(state, tensor::Dtype::float32, Form::prepared);
}

// The decoder's own case: bfloat16 activations.
void BM_QuantizedMatmulBf16(benchmark::State& state) {
  run_quantized_matmul(state, tensor::Dtype::bfloat16, Form::arrays);
}

void QuantizedShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rows", "out", "in", "bits"});
  for (const int bits : {4, 5, 8}) {
    for (const auto& [out, in] : std::vector<std::pair<int64_t, int64_t>>{
             {3072, 1024}, {1024, 3072}, {2048, 1024}, {151936, 1024}}) {
      b->Args({1, out, in, bits});
    }
  }
  for (const int bits : {4, 5, 8}) {
    for (const auto& [out, in] :
         std::vector<std::pair<int64_t, int64_t>>{{3072, 1024}, {1024, 3072}, {2048, 1024}}) {
      b->Args({160, out, in, bits});
    }
  }
}
BENCHMARK(BM_QuantizedMatmul)->Apply(QuantizedShapes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuantizedMatrix)->Apply(QuantizedShapes)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuantizedMatmulBf16)
    ->ArgNames({"rows", "out", "in", "bits"})
    ->Args({1, 3072, 1024, 4})
    ->Args({1, 1024, 3072, 4})
    ->Args({1, 151936, 1024, 4})
    ->Args({160, 3072, 1024, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bench
