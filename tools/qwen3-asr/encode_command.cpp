// qwen3-asr encode: the audio tokens the encoder makes of a WAV file, as a float32 .npy
// [N, outputDim], for inspecting the encoder with other tools.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "model_loading.h"
#include "npy_file.h"
#include "tensor/memory.h"
#include "tensor/ops.h"
#include "wav_file.h"

namespace {

// This line is shown both in the tool's command list and in the help text; the model directory,
// the identifier and the two file names are mandatory, and only --config may be left out.
constexpr const char* kUsage = "--model-dir DIR --model-id ID [--config FILE] IN.wav OUT.npy";

constexpr const char* kHelp =
    "usage: qwen3-asr encode --model-dir DIR --model-id ID [--config FILE] IN.wav OUT.npy\n"
    "\n"
    "Loads the model of DIR (checked as every command checks it), computes the log-mel\n"
    "features of IN.wav (16000 Hz, mono, 16-bit PCM), runs the audio encoder and writes the\n"
    "audio tokens to OUT.npy as a float32 NumPy array of shape (N, outputDim), whatever\n"
    "type the encoder computes in.\n"
    "\n"
    "  --model-dir DIR  model directory holding *.safetensors files (required)\n"
    "  --model-id ID    model identifier; its size picks the encoder's shapes (required)\n"
    "  --config FILE    JSON shapes {\"encoder\": {...}, \"decoder\": {...}}, as make-model\n"
    "                   writes for tiny models; encoder keys it lacks keep the identifier's\n"
    "                   values\n"
    "\n"
    "example:\n"
    "  qwen3-asr encode --model-dir ~/models/asr --model-id orvane/Qwen3-ASR-0.6B-MLX-4bit \\\n"
    "      talk.wav tokens.npy\n";

int usageError(const std::string& message) {
  return qwen3_asr_tool::usageError("encode", message, kHelp);
}

// An empty string stands for "not given", so an explicitly empty --model-dir or --model-id is
// refused like a missing one. Operands keep their command-line order: input first, output second.
struct EncodeOptions {
  std::string modelDir, modelId, config;
  std::vector<std::string> operands;
};

// The options of args, or the exit code of a usage error.
std::optional<int> parseOptions(const std::vector<std::string>& args, EncodeOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Picks the field to fill, so that the three options share one branch for reading their value.
    // An option given twice keeps its last value.
    std::string* value = arg == "--model-dir"  ? &o.modelDir
                         : arg == "--model-id" ? &o.modelId
                         : arg == "--config"   ? &o.config
                                               : nullptr;
    if (value != nullptr) {
      // Moves i onto the value, which is taken whatever it looks like: "--config --model-id"
      // stores "--model-id" as the configuration path. If the option is the last argument, ++i
      // reaches args.size() and there is nothing to take.
      if (++i == args.size()) return usageError(arg + " needs a value");
      *value = args[i];
    } else if (arg.starts_with("--")) {
      return usageError("unknown option " + arg);
    } else {
      o.operands.push_back(arg);
    }
  }
  if (o.modelDir.empty()) return usageError("--model-dir is required");
  if (o.modelId.empty()) return usageError("--model-id is required");
  if (o.operands.size() != 2) return usageError("expected IN.wav and OUT.npy");
  // An empty result means success here; a held number is the exit code that runEncode hands
  // straight back.
  return std::nullopt;
}

// What a run up to the encoder made: the feature frames and the audio tokens.
struct EncoderOutput final : qwen3_asr::TranscriptionObserver {
  void featuresMade(const tensor::Array& features) override { frames = features.shape(1); }
  void audioEncoded(const tensor::Array& audio) override { tokens = audio; }
  int64_t frames = 0;
  tensor::Array tokens;
};

// Usage errors return 2 before anything is loaded. The model is loaded before the WAV file is
// read, so when both are bad the model's error is the one reported.
int runEncode(const std::vector<std::string>& args) {
  EncodeOptions o;
  if (const auto code = parseOptions(args, o)) return *code;
  try {
    const auto model = qwen3_asr_tool::loadModel(o.modelDir, o.modelId, o.config);
    const std::vector<float> samples = qwen3_asr::readSpeechWav(o.operands[0]);
    EncoderOutput out;
    // Asks for the encoder stage; the frame count and tokens are picked up through the callbacks
    // of `out`.
    model->run(samples, 16000, {}, out, nullptr, qwen3_asr::TranscriptionStage::encoder);
    // Drops the leading axis, leaving the two axes the file's shape needs, and converts to float32
    // because the writer below takes a span of float.
    const tensor::Array tokens = tensor::astype(tensor::squeeze(out.tokens, 0), tensor::float32);
    const int64_t shape[] = {tokens.shape(0), tokens.shape(1)};
    qwen3_asr::writeNpyFloat32(o.operands[1], shape, {tokens.data<float>(), size_t(tokens.size())});
    std::fprintf(stderr,
                 "qwen3-asr encode: %s: %lld frames, wrote [%lld, %lld] to %s (peak array memory "
                 "%.1f MiB)\n",
                 o.operands[0].c_str(), (long long)out.frames, (long long)shape[0],
                 (long long)shape[1], o.operands[1].c_str(),
                 double(tensor::get_peak_memory()) / double(1 << 20));
    return 0;
  } catch (const std::exception& e) {
    // Errors from loading, reading, encoding and writing all end here with exit code 1.
    std::fprintf(stderr, "qwen3-asr encode: %s\n", e.what());
    return 1;
  }
}

const qwen3_asr_tool::Registration registration{
    "encode", kUsage, "write the audio encoder's tokens for a WAV file as a float32 .npy", kHelp,
    runEncode};

}  // namespace
