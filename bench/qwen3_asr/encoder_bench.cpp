// The audio encoder of the small model on 10 s and 30 s of features, with float32 and with
// bfloat16 weights (random, of sensible magnitude). GFLOP/s counts the multiply-adds of the
// convolutions, projections and attention products; `ratio` compares that rate with
// sgemm's on a product of the encoder's own feed-forward shape (1024 rows), measured in this
// binary.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "machine_limits.h"
#include "qwen3_asr/audio_encoder.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace {

using qwen3_asr::Qwen3AudioEncoder;
using qwen3_asr::Qwen3AudioEncoderConfig;

// Floating-point operations (2 per multiply-add) of one encoder call on `frames` frames, a
// multiple of the chunk length.
double encoderFlops(const Qwen3AudioEncoder& encoder, int64_t frames) {
  const Qwen3AudioEncoderConfig& c = encoder.config();
  const double chunks = double((frames + 2 * c.nWindow - 1) / (2 * c.nWindow));
  const double length = double(std::min<int64_t>(frames, 2 * c.nWindow));
  const double ch = double(c.downsampleHiddenSize), d = double(c.dModel);
  // Output pixels of the three convolutions: (64 x L/2), (32 x L/4), (16 x L/8) per chunk.
  const double pixels1 = 64 * std::ceil(length / 2), pixels2 = 32 * std::ceil(length / 4),
               pixels3 = 16 * std::ceil(length / 8);
  double flops = 2 * chunks * 9 * ch * (pixels1 + (pixels2 + pixels3) * ch);
  flops += 2 * chunks * pixels3 / 16 * double(c.convOutInputDim) * d;
  const double tokens = double(encoder.outputLength(frames));
  double attention = 0;
  const auto bounds = encoder.attentionWindows(frames).bounds;
  for (size_t w = 0; w + 1 < bounds.size(); ++w) {
    const double n = double(bounds[w + 1] - bounds[w]);
    attention += 2 * 2 * n * n * d;  // scores and weighted values
  }
  const double layer = 2 * tokens * (4 * d * d + 2 * d * double(c.encoderFFNDim)) + attention;
  flops += double(c.encoderLayers) * layer;
  flops += 2 * tokens * (d * d + d * double(c.outputDim));
  return flops;
}

// The small encoder with random weights in `dtype`: matrices N(0, 0.02), norms at one.
Qwen3AudioEncoder& smallEncoder(tensor::Dtype dtype) {
  static Qwen3AudioEncoder* encoders[2] = {};
  Qwen3AudioEncoder*& encoder = encoders[dtype == tensor::float32 ? 0 : 1];
  if (encoder == nullptr) {
    encoder = new Qwen3AudioEncoder(Qwen3AudioEncoderConfig::small());
    const tensor::random::ScopedRandomState seeded(1);
    model_common::WeightMap weights;
    for (const auto& [path, value] : encoder->parameters()) {
      const bool norm = path.find("norm") != std::string::npos || path.starts_with("ln_post");
      weights[path] = norm && path.ends_with(".weight")
                          ? tensor::ones(value.shape(), dtype)
                          : tensor::random::normal(value.shape(), dtype, 0.0f, 0.02f);
    }
    encoder->update(weights);
  }
  return *encoder;
}

void runEncoder(benchmark::State& state, int64_t seconds, tensor::Dtype dtype) {
  Qwen3AudioEncoder& encoder = smallEncoder(dtype);
  const int64_t frames = seconds * 100;
  const tensor::Array features = tensor::random::uniform(-1.0f, 1.0f, {1, 128, frames});
  encoder(features);  // position table and buffers
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(encoder(features));
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double gflops = encoderFlops(encoder, frames) * double(state.iterations()) / elapsed * 1e-9;
  state.counters["GFLOP/s"] = gflops;
  const Qwen3AudioEncoderConfig& c = encoder.config();
  state.counters["ratio"] = gflops * 1e9 / bench::sgemm_flops(1024, c.encoderFFNDim, c.dModel);
}
// BM_Encoder/seconds:S/weights:TYPE.
const bool registered = [] {
  for (const int64_t seconds : {10, 30}) {
    for (const tensor::Dtype dtype : {tensor::float32, tensor::bfloat16}) {
      const std::string name = "BM_Encoder/seconds:" + std::to_string(seconds) +
                               "/weights:" + (dtype == tensor::float32 ? "float32" : "bfloat16");
      benchmark::RegisterBenchmark(
          name.c_str(),
          [seconds, dtype](benchmark::State& state) { runEncoder(state, seconds, dtype); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace
