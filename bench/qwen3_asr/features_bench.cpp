// Log-mel feature extraction on 10 s and 30 s of noise. The work is dominated by the
// windowed DFT products: frames x 400 x 402 multiply-adds, about 1 GFLOP for 30 s.
// `ratio` compares the extraction's rate with one large sgemm of the same total shape,
// the most the DFT products could reach through this BLAS.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "qwen3_asr/audio_preprocessing.h"
#include "tensor/blas.h"

namespace {

// Multiply-adds x 2 of the DFT products for `frames` frames.
double dftFlops(int64_t frames) { return 2.0 * double(frames) * 400 * 402; }

// Best GFLOP/s of a single frames x 400 by 400 x 402 sgemm over a few runs.
double sgemmGflops(int64_t frames) {
  std::vector<float> a(frames * 400, 0.25f), b(400 * 402, 0.5f), c(frames * 402);
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    tensor::sgemm(false, frames, 402, 400, 1.0f, a.data(), 400, b.data(), 402, 0.0f, c.data(), 402);
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return dftFlops(frames) / best * 1e-9;
}

void BM_ExtractFeatures(benchmark::State& state) {
  const int64_t seconds = state.range(0);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> samples(seconds * 16000);
  for (float& v : samples) v = u(rng);
  const qwen3_asr::WhisperFeatureExtractor extractor;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(extractor.extractFeatures(samples));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const int64_t frames = int64_t(samples.size()) / 160 + 1;
  const double gflops = dftFlops(frames) * double(state.iterations()) / elapsed * 1e-9;
  state.counters["GFLOP/s"] = gflops;
  state.counters["ratio"] = gflops / sgemmGflops(frames);
  state.counters["audio_x"] =
      benchmark::Counter(double(seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractFeatures)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
