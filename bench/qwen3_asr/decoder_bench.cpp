// The text decoder on generated models of the real shapes (written on first use to the
// build folder's models/ directory by the model generator).
//
// BM_DecodeStep: one token on a cache of about 150 positions (the steps run from 134 to
// 166), with the tied output projection and the argmax. A step must read every weight
// once, so `ratio` = (bytes the step reads / the read bandwidth measured side by side) /
// the step's time: 1 means the step runs at the speed of reading its weights.
// BM_DecodeStepReads: the same step's reads alone, in the same passes (the ceiling of
// BM_DecodeStep's ratio on this machine).
// BM_Prefill: 96 or 160 positions without a cache, logits of the last one; `ratio` = its
// GFLOP/s over sgemm's on the layers' own shape. BM_DecodeBatched: 16 greedy steps of 4
// sequences together.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_report.h"
#include "machine_limits.h"
#include "model_common/weight_appliers.h"
#include "qwen3_asr/token_generation.h"
#include "qwen3_asr/weight_loader.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"

namespace {

namespace fs = std::filesystem;
using qwen3_asr::GeneratedModelSize;
using qwen3_asr::QuantizedTextModel;
using tensor::Array;

const char* sizeName(GeneratedModelSize size) {
  return size == GeneratedModelSize::large ? "large" : "small";
}

// The generated model directory of this size and width, written on first use.
fs::path modelDir(GeneratedModelSize size, int64_t bits) {
  const fs::path dir =
      fs::path(TOLVAN_BENCH_MODEL_DIR) / (std::string(sizeName(size)) + "-" + std::to_string(bits));
  if (!fs::exists(dir / "complete")) {
    qwen3_asr::ModelGeneratorOptions options;
    options.size = size;
    options.bits = bits;
    options.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
    qwen3_asr::writeGeneratedModel(dir, options);
    std::ofstream(dir / "complete") << "written by the benchmarks\n";
  }
  return dir;
}

// The decoder of that model, loaded once for the whole binary.
QuantizedTextModel& decoder(GeneratedModelSize size, int64_t bits) {
  static std::map<std::pair<int, int64_t>, std::unique_ptr<QuantizedTextModel>> loaded;
  auto& slot = loaded[{static_cast<int>(size), bits}];
  if (!slot) {
    slot =
        std::make_unique<QuantizedTextModel>(qwen3_asr::generatedModelShapes(size, bits).decoder);
    qwen3_asr::WeightLoader::applyTextDecoderWeights(
        *slot,
        model_common::CommonWeightLoader::loadAllSafetensors(modelDir(size, bits), "model.", true));
  }
  return *slot;
}

// A prefill of `length` token ids (spread over the vocabulary; B = 1).
qwen3_asr::PrefillResult prefill(const QuantizedTextModel& model, int64_t length, int32_t seed) {
  std::vector<int32_t> ids;
  for (int64_t i = 0; i < length; ++i)
    ids.push_back(static_cast<int32_t>((seed + i * 7919) % 151936));
  auto [hidden, cache] = model(tensor::array(ids, {1, length}, tensor::int32));
  return {model.embedTokens().asLinear(tensor::slice_axis(hidden, 1, length - 1, length)),
          std::move(cache)};
}

void BM_DecodeStep(benchmark::State& state, GeneratedModelSize size, int64_t bits,
                   int64_t cacheMiddle) {
  constexpr int64_t kSteps = 32;
  const QuantizedTextModel& model = decoder(size, bits);
  qwen3_asr::PrefillResult current = prefill(model, cacheMiddle - kSteps / 2, 1);
  const double stepBytes = model.stepReadBytes(cacheMiddle);
  int32_t token = 0;
  const bench::StreamingTiming t =
      bench::time_streaming_calls(state, 8, static_cast<int64_t>(stepBytes * 8), [&](int64_t) {
        const Array embedded = model.embeddings(tensor::array(std::vector<int32_t>{token}, {1, 1}));
        auto [hidden, cache] = model(std::nullopt, embedded, std::nullopt, current.cache);
        current = {model.embedTokens().asLinear(hidden), std::move(cache)};
        token = qwen3_asr::chooseNextToken(current.logits, {}, {});
      });
  state.counters["ms_per_token"] = t.seconds_per_call * 1e3;
  state.counters["tokens_per_s"] = 1.0 / t.seconds_per_call;
  state.counters["bandwidth_GBps"] = t.bandwidth * 1e-9;
  state.counters["ratio"] = stepBytes / t.bandwidth / t.seconds_per_call;
  state.counters["stalls"] = static_cast<double>(t.stalls);
}

// A float array of `bytes` (a multiple of 4) with varied bits, as weights have: values in
// [1, 2) with scattered mantissas (never subnormal, which some processors add slowly).
Array filledBuffer(int64_t bytes) {
  Array a({bytes / 4}, tensor::float32);
  auto* words = static_cast<uint32_t*>(a.raw_data());
  for (int64_t i = 0; i < bytes / 4; ++i) {
    words[i] = 0x3f800000u | ((static_cast<uint32_t>(i) * 2654435761u) >> 9);
  }
  return a;
}

// The reads of one decoding step and nothing else: per layer, one parallel summing read
// for each pass a step makes over weights (q, k and v together; o; gate and up together;
// down) and one for its cached keys and values, then one for the tied projection, each
// over a buffer of that pass's size. Its `ratio`, taken as BM_DecodeStep's, is what a
// step whose kernels cost nothing but their reads would reach on this machine.
void BM_DecodeStepReads(benchmark::State& state, GeneratedModelSize size, int64_t bits,
                        int64_t cacheMiddle) {
  QuantizedTextModel& model = decoder(size, bits);
  const auto bytesOf = [](std::initializer_list<model_common::Module*> modules) {
    int64_t total = 0;
    for (auto* m : modules) total += m->parameterMemoryBytes();
    return total;
  };
  const double stepBytes = model.stepReadBytes(cacheMiddle);
  const auto cacheBytes =
      static_cast<int64_t>((stepBytes - static_cast<double>(model.parameterMemoryBytes())) /
                           static_cast<double>(model.config.numLayers));
  std::vector<Array> passes;
  for (auto& layer : model.layers()) {
    auto& attention = layer->selfAttn();
    auto& mlp = layer->mlp();
    for (const int64_t bytes :
         {bytesOf({&attention.qProj(), &attention.kProj(), &attention.vProj()}), cacheBytes,
          bytesOf({&attention.oProj()}), bytesOf({&mlp.gateProj(), &mlp.upProj()}),
          bytesOf({&mlp.downProj()})}) {
      passes.push_back(filledBuffer(bytes / 4 * 4));
    }
  }
  passes.push_back(filledBuffer(bytesOf({&model.embedTokens()}) / 4 * 4));
  const bench::StreamingTiming t =
      bench::time_streaming_calls(state, 8, static_cast<int64_t>(stepBytes * 8), [&](int64_t) {
        for (const Array& pass : passes) {
          benchmark::DoNotOptimize(bench::sum_array(pass.data<float>(), pass.size()));
        }
      });
  state.counters["ms_per_step"] = t.seconds_per_call * 1e3;
  state.counters["bandwidth_GBps"] = t.bandwidth * 1e-9;
  state.counters["ratio"] = stepBytes / t.bandwidth / t.seconds_per_call;
  state.counters["stalls"] = static_cast<double>(t.stalls);
}

void BM_Prefill(benchmark::State& state, GeneratedModelSize size, int64_t bits, int64_t positions) {
  const QuantizedTextModel& model = decoder(size, bits);
  const auto& c = model.config;
  // Multiply-adds of the projections and of attention (causal: about half the square),
  // plus the last position's logits.
  const double perPosition =
      static_cast<double>(c.numLayers) *
      (c.hiddenSize * (c.numHeads + 2 * c.numKVHeads) * c.headDim +
       c.numHeads * c.headDim * c.hiddenSize + 3.0 * c.hiddenSize * c.intermediateSize);
  const double attention = static_cast<double>(c.numLayers) * c.numHeads * c.headDim *
                           static_cast<double>(positions * positions);
  const double flops = 2 * (perPosition * static_cast<double>(positions) + attention +
                            static_cast<double>(c.vocabSize * c.hiddenSize));
  const double seconds = bench::time_calls(
      state, [&] { benchmark::DoNotOptimize(prefill(model, positions, 3).logits.raw_data()); });
  state.counters["tokens_per_s"] = static_cast<double>(positions) / seconds;
  bench::report_flops(state, flops, seconds,
                      bench::sgemm_flops(positions, c.intermediateSize, c.hiddenSize));
}

void BM_DecodeBatched(benchmark::State& state, GeneratedModelSize size, int64_t bits,
                      int64_t sequences) {
  constexpr int64_t kTokens = 16;
  const QuantizedTextModel& model = decoder(size, bits);
  std::vector<qwen3_asr::PrefillResult> inputs;
  for (int64_t s = 0; s < sequences; ++s)
    inputs.push_back(prefill(model, 134, static_cast<int32_t>(s)));
  int64_t produced = 0;
  const double seconds = bench::time_calls(state, [&] {
    for (const auto& ids : qwen3_asr::decodeBatched(model, inputs, kTokens)) {
      produced += static_cast<int64_t>(ids.size());
    }
  });
  const double perCall = static_cast<double>(produced) / static_cast<double>(state.iterations());
  state.counters["tokens_per_s"] = perCall / seconds;
  state.counters["tokens_per_s_per_sequence"] = perCall / seconds / static_cast<double>(sequences);
}

// Registered by name, so that sizes read as words: BM_DecodeStep/size:small/bits:4/cache:150.
template <class Fn>
benchmark::internal::Benchmark* add(const char* name, Fn fn, GeneratedModelSize size, int64_t bits,
                                    const char* third, int64_t value) {
  const std::string full = std::string(name) + "/size:" + sizeName(size) +
                           "/bits:" + std::to_string(bits) + "/" + third + ":" +
                           std::to_string(value);
  return benchmark::RegisterBenchmark(full.c_str(), fn, size, bits, value)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  using enum GeneratedModelSize;
  for (const auto& [size, bits] :
       {std::pair{small, 4}, std::pair{small, 5}, std::pair{small, 8}, std::pair{large, 8}}) {
    add("BM_DecodeStep", BM_DecodeStep, size, bits, "cache", 150)->Iterations(32);
  }
  for (const int64_t bits : {4, 8}) {
    add("BM_DecodeStepReads", BM_DecodeStepReads, small, bits, "cache", 150)->Iterations(32);
  }
  for (const int64_t positions : {96, 160})
    add("BM_Prefill", BM_Prefill, small, 4, "positions", positions);
  add("BM_DecodeBatched", BM_DecodeBatched, small, 4, "sequences", 4);
  return true;
}();

}  // namespace
