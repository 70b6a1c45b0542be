// `qwen3-asr bench`: times each stage of transcribing S seconds of audio with a model and
// prints medians over several runs, the real-time factor and how close the decoding steps
// come to the machine's read bandwidth.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "machine_limits.h"
#include "model_loading.h"
#include "progress.h"
#include "qwen3_asr/qwen3_asr_model.h"
#include "qwen3_asr_testkit/test_signals.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "--model-dir DIR --model-id ID [--config FILE] [--seconds S] [--runs R] [--json]";

constexpr const char* kHelp =
    "usage: qwen3-asr bench --model-dir DIR --model-id ID [options]\n"
    "\n"
    "Transcribes S seconds of a synthetic signal R times and prints the median time of each\n"
    "stage: features, encoder, prefill, generation (and per generated token), the whole\n"
    "transcription and its real-time factor (seconds taken per second of audio), and the\n"
    "decoding step's ratio to the bandwidth bound: the bytes a step must read (weights and\n"
    "cache) over the machine's read bandwidth, measured here, divided by the step's time.\n"
    "\n"
    "  --model-dir DIR  model directory (required)\n"
    "  --model-id ID    model identifier (required)\n"
    "  --config FILE    JSON shapes replacing the identifier's (make-model's tiny models)\n"
    "  --seconds S      audio length (default 10)\n"
    "  --runs R         runs (default 5); medians are printed\n"
    "  --json           one JSON object: rtf, featuresSeconds, encoderSeconds,\n"
    "                   prefillSeconds, generationSeconds, msPerToken, tokens,\n"
    "                   totalSeconds, audioSeconds, bandwidthGBps, bandwidthRatio\n"
    "\n"
    "example:\n"
    "  qwen3-asr bench --model-dir ~/models/asr --model-id orvane/Qwen3-ASR-0.6B-MLX-4bit \\\n"
    "      --seconds 30 --runs 3\n";

int usageError(const std::string& message) {
  return qwen3_asr_tool::usageError("bench", message, kHelp);
}

// The clock is a steady one, so a change of the system time during a run can't distort the result.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Sorts its own copy, so the caller's values keep their run order. With an even count it takes the
// upper of the two middle values, 3 for {1, 2, 3, 4}, and an empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Bytes per second of summing the bandwidth array, the best of three passes.
double readBandwidth() {
  const double seconds = bench::best_seconds(
      [] { bench::sum_array(bench::bandwidth_array(), bench::kBandwidthFloats); }, 3);
  return double(bench::kBandwidthFloats) * sizeof(float) / seconds;
}

// Reads the options, transcribes the same signal once for warm-up and then `runs` times, measures
// the bandwidth and prints the medians. Mistakes in the options end in usageError; an exception
// after that is printed to standard error and gives 1.
int runBench(const std::vector<std::string>& args) {
  std::string modelDir, modelId, config;
  double seconds = 10;
  int runs = 5;
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // This is the only option without a value, so it has to be handled before the index moves on
    // to one.
    if (arg == "--json") {
      json = true;
      continue;
    }
    // Moves i to the value, so the loop's own increment then reaches the next option. An option
    // that stands last has no value and is refused here.
    if (++i == args.size()) return usageError(arg + " needs a value");
    const std::string& value = args[i];
    // std::stod and std::stoi throw both for text that is no number and for one out of range, and
    // either ends in the same message.
    try {
      if (arg == "--model-dir")
        modelDir = value;
      else if (arg == "--model-id")
        modelId = value;
      else if (arg == "--config")
        config = value;
      else if (arg == "--seconds")
        seconds = std::stod(value);
      else if (arg == "--runs")
        runs = std::stoi(value);
      else
        return usageError("unknown option " + arg);
    } catch (const std::exception&) {
      return usageError(arg + " needs a number, not '" + value + "'");
    }
  }
  if (modelDir.empty() || modelId.empty())
    return usageError("--model-dir and --model-id are required");
  // Written as a negation so that NaN, which std::stod accepts as "nan", is refused as well.
  if (!(seconds > 0) || runs < 1) return usageError("--seconds and --runs must be positive");

  try {
    const auto model = qwen3_asr_tool::loadModel(modelDir, modelId, config);
    const std::vector<float> audio = qwen3_asr::voiceLikeSignal(seconds);
    const qwen3_asr::Qwen3DecodingOptions options;
    std::vector<double> features, encoder, prefill, generation, perToken, total, tokens;
    int64_t promptLength = 0;
    qwen3_asr_tool::ProgressLine progress;
    progress.show("bench: warm-up...");
    // This run is not timed, so the costs of a first transcription stay out of the medians.
    model->transcribe(audio, 16000, options);
    for (int run = 0; run < runs; ++run) {
      progress.show("bench: run " + std::to_string(run + 1) + " of " + std::to_string(runs) +
                    "...");
      // The clock starts after the progress line is drawn, which keeps terminal output out of the
      // measured time.
      const auto start = Clock::now();
      model->transcribe(audio, 16000, options);
      total.push_back(secondsSince(start));
      // These times belong to the latest transcription, so they are collected before the next run
      // begins.
      const qwen3_asr::Qwen3ASRModel::StageTimes& t = model->lastStageTimes();
      features.push_back(t.featuresSeconds);
      encoder.push_back(t.encoderSeconds);
      prefill.push_back(t.prefillSeconds);
      generation.push_back(t.generationSeconds);
      promptLength = t.promptPositions;
      tokens.push_back(double(t.generatedIds));
      // The first id comes from the prefill; every further one costs a step.
      perToken.push_back(t.generatedIds > 1 ? t.generationSeconds / double(t.generatedIds - 1)
                                            : 0.0);
    }
    // What a step reads depends on how many positions the cache holds, and that grows with each
    // token. The length halfway through generation stands for the average step: a prompt of 150
    // positions and 40 tokens give 170.
    const double stepBytes = model->textDecoder()->stepReadBytes(
        promptLength + static_cast<int64_t>(median(tokens) / 2));
    progress.show("bench: read bandwidth...");
    // Measured after the last transcription, so the two don't compete for memory.
    const double bandwidth = readBandwidth();
    progress.clear();
    const double msPerToken = median(perToken) * 1e3;
    // The time needed just to read the bytes, divided by the time the step took: 500 MB at 50 GB/s
    // need 10 ms, so a step of 20 ms gives 0.5. A ratio near 1 means that reading memory takes up
    // nearly the whole step. Without a measured step the ratio is 0.
    const double ratio = msPerToken > 0 ? stepBytes / bandwidth / (msPerToken * 1e-3) : 0.0;
    // Below 1 is faster than real time: 30 s of audio transcribed in 3 s give 0.1.
    const double rtf = median(total) / seconds;
    if (json) {
      // Stage times stay in seconds here and are not rounded, while the table below prints them in
      // milliseconds; only msPerToken is in milliseconds in both.
      const nlohmann::json out{{"audioSeconds", seconds},
                               {"rtf", rtf},
                               {"featuresSeconds", median(features)},
                               {"encoderSeconds", median(encoder)},
                               {"prefillSeconds", median(prefill)},
                               {"promptLength", promptLength},
                               {"generationSeconds", median(generation)},
                               {"tokens", median(tokens)},
                               {"msPerToken", msPerToken},
                               {"tokensPerSecond", msPerToken > 0 ? 1e3 / msPerToken : 0.0},
                               {"totalSeconds", median(total)},
                               {"bandwidthGBps", bandwidth * 1e-9},
                               {"bandwidthRatio", ratio}};
      std::printf("%s\n", out.dump().c_str());
    } else {
      std::printf("audio            %8.2f s (%d runs, medians)\n", seconds, runs);
      std::printf("features         %8.1f ms\n", median(features) * 1e3);
      std::printf("encoder          %8.1f ms\n", median(encoder) * 1e3);
      // The cast is needed because %lld expects long long, and int64_t is plain long on some
      // platforms.
      std::printf("prefill          %8.1f ms (%lld positions)\n", median(prefill) * 1e3,
                  static_cast<long long>(promptLength));
      std::printf("generation       %8.1f ms (%.0f tokens, %.2f ms/token, %.0f tokens/s)\n",
                  median(generation) * 1e3, median(tokens), msPerToken,
                  msPerToken > 0 ? 1e3 / msPerToken : 0.0);
      std::printf("transcription    %8.1f ms, real-time factor %.3f\n", median(total) * 1e3, rtf);
      // MB and GB are decimal here, 1e6 and 1e9 bytes.
      std::printf("decode step      %.2f of the bandwidth bound (%.0f MB per step at %.1f GB/s)\n",
                  ratio, stepBytes * 1e-6, bandwidth * 1e-9);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr bench: %s\n", e.what());
    return 1;
  }
}

// Constructed during static initialisation, before main runs, and it carries the only mention of
// runBench in this code. The order relative to registrations in other source files is not fixed,
// so nothing may depend on it.
const qwen3_asr_tool::Registration registration{
    "bench", kUsage, "time each stage of a transcription and the real-time factor", kHelp,
    runBench};

}  // namespace
