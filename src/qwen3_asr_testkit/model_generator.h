// Generated model directories: random weights in the real checkpoint layout (encoder
// tensors under "audio_tower.", quantized decoder tensors under "model.") with the real
// tokenizer files, for tests, benchmarks and demos on machines that cannot download a
// model. Weights have sensible magnitudes, so activations stay finite and logits differ.
// With `say`, the decoder is built to emit a fixed text whatever it is given (see
// said_text_weights.h). Functions are stateless and thread-safe; generation uses the array
// layer's threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qwen3_asr/configuration.h"
#include "tensor/array.h"
#include "tensor/safetensors.h"

namespace qwen3_asr {

// tiny: a two-layer encoder and decoder of width 64 with the real vocabulary, for tests;
// small and large: the shapes of the 0.6B and 1.7B models.
enum class GeneratedModelSize { tiny, small, large };

struct ModelGeneratorOptions {
  GeneratedModelSize size = GeneratedModelSize::tiny;
  int64_t bits = 4;                               // decoder bit width: 4, 5 or 8
  tensor::Dtype encoderDtype = tensor::bfloat16;  // float32, bfloat16 or float16
  int shards = 1;                                 // weight files, 1..99999
  uint64_t seed = 0;                              // the same seed gives the same files
  std::optional<std::string> say;                 // text the decoder always says
  // Folder holding vocab.json, merges.txt and tokenizer_config.json; they are copied.
  std::filesystem::path tokenizerDir;
  // Called now and then with the bytes written so far and the total; may be empty.
  std::function<void(int64_t written, int64_t total)> progress;
};

// The shapes of a generated model: the presets for small and large, the tiny shapes
// otherwise; the decoder quantized with group size 64 and `bits` bits.
ModelShapes generatedModelShapes(GeneratedModelSize size, int64_t bits);

// Writes a model directory at `out` (created if needed; files of the same names are
// replaced): the weight files "model.safetensors", or "model-0000i-of-0000N.safetensors"
// for several shards, the tokenizer files and, for tiny, "config.json" holding the shapes.
// Throws std::invalid_argument for options out of range or a `say` text that cannot be
// said (a repeated token, the end token, or more tokens than the model has room for), and
// std::runtime_error when a file cannot be read or written.
void writeGeneratedModel(const std::filesystem::path& out, const ModelGeneratorOptions& options);

}  // namespace qwen3_asr
