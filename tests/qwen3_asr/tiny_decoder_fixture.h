// A generated tiny model loaded into both decoder twins, shared by the decoder and
// generation tests: the quantized twin from the checkpoint as stored, the float twin from
// the same matrices dequantized, and the plain reference composition of both.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "model_common/module.h"
#include "qwen3_asr/text_decoder.h"
#include "reference_decoder.h"

namespace qwen3_asr::testing {

struct TinyDecoder {
  // Writes a tiny 4-bit model (saying `say` when given) and loads it.
  explicit TinyDecoder(const std::optional<std::string>& say = std::nullopt);
  ~TinyDecoder();

  std::filesystem::path dir;
  TextDecoderConfig config;
  model_common::WeightMap checkpoint;  // every "model." tensor, names with the prefix
  std::unique_ptr<QuantizedTextModel> quantized;
  std::unique_ptr<FloatTextModel> floating;
  std::unique_ptr<ReferenceDecoder> reference;
};

}  // namespace qwen3_asr::testing
