// BM_StreamingPartial/tail:6: one partial decode of a 6.0 s tail right after the partial
// at 5.2 s of the same tail, as a session makes them 0.8 s apart, on the small 4-bit model
// with a bfloat16 encoder and a decoder that says one sentence (23 tokens) whatever it
// hears. The decode keeps the work of the one before (StreamingDecodeState); `ratio` = the
// same decode from scratch / this decode, both timed in each iteration, side by side. The
// median of each is taken, leaving out the host's stalls (bench_report.h).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_report.h"
#include "qwen3_asr/qwen3_asr_model.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "qwen3_asr_testkit/test_signals.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSentence =
    "Good morning everyone, today we will talk about the weather and our plans for this coming "
    "week so please listen carefully.";

// The saying small model, written on first use to the build folder's models/ directory.
qwen3_asr::Qwen3ASRModel& model() {
  static const std::shared_ptr<qwen3_asr::Qwen3ASRModel> loaded = [] {
    const fs::path dir = fs::path(TOLVAN_BENCH_MODEL_DIR) / "small-4-say";
    if (!fs::exists(dir / "complete")) {
      qwen3_asr::ModelGeneratorOptions options;
      options.size = qwen3_asr::GeneratedModelSize::small;
      options.say = kSentence;
      options.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
      qwen3_asr::writeGeneratedModel(dir, options);
      std::ofstream(dir / "complete") << "written by the benchmarks\n";
    }
    return qwen3_asr::Qwen3ASRModel::load(dir, "bench/Qwen3-ASR-0.6B-4bit");
  }();
  return *loaded;
}

double secondsOf(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_StreamingPartial(benchmark::State& state) {
  const double tail = double(state.range(0));
  qwen3_asr::Qwen3ASRModel& m = model();
  const std::vector<float> samples = qwen3_asr::voiceLikeSignal(tail);
  const std::span<const float> before(samples.data(), static_cast<size_t>((tail - 0.8) * 16000));
  qwen3_asr::TranscriptionObserver none;
  const qwen3_asr::Qwen3DecodingOptions options;
  std::vector<double> kept, scratch;
  for (auto _ : state) {
    state.PauseTiming();
    qwen3_asr::StreamingDecodeState decodes;
    m.run(before, 16000, options, none, &decodes);
    scratch.push_back(secondsOf([&] { m.run(samples, 16000, options, none); }));
    state.ResumeTiming();
    kept.push_back(secondsOf([&] { m.run(samples, 16000, options, none, &decodes); }));
  }
  const bench::KeptTimes k = bench::without_stalls(kept), s = bench::without_stalls(scratch);
  state.counters["ms_kept"] = median(kept) * 1e3;
  state.counters["ms_scratch"] = median(scratch) * 1e3;
  state.counters["ratio"] = median(scratch) / median(kept);
  state.counters["stalls"] = static_cast<double>(k.stalls + s.stalls);
}

BENCHMARK(BM_StreamingPartial)
    ->ArgName("tail")
    ->Arg(6)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
