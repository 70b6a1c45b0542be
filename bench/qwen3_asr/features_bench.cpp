// Log-mel feature extraction on 10 s and 30 s of noise. The work is dominated by the
// windowed DFT products: frames x 400 x 402 multiply-adds, about 1 GFLOP for 30 s.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "qwen3_asr/audio_preprocessing.h"

namespace {

void BM_ExtractFeatures(benchmark::State& state) {
  const int64_t seconds = state.range(0);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> samples(seconds * 16000);
  for (float& v : samples) v = u(rng);
  const qwen3_asr::WhisperFeatureExtractor extractor;
  for (auto _ : state) benchmark::DoNotOptimize(extractor.extractFeatures(samples));
  const double frames = double(samples.size() / 160 + 1);
  state.counters["GFLOP/s"] = benchmark::Counter(
      frames * 2.0 * 400 * 402 * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
  state.counters["audio_x"] =
      benchmark::Counter(double(seconds) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractFeatures)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
