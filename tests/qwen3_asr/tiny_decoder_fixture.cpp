/*
 * Builds one small generated model on disk and loads it into three decoders that tests can
 * compare. The constructor writes the files and reads the tensors twice, once with their full
 * names and once with the prefix stripped. The stripped map fills the quantized model as it stands
 * and, after dequantizing, the float model. The directory stays until the destructor runs, so
 * tests may still read files from it.
 */
#include "tiny_decoder_fixture.h"

#include <unistd.h>

#include <atomic>

#include "model_common/weight_appliers.h"
#include "qwen3_asr/weight_loader.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace qwen3_asr::testing {

namespace fs = std::filesystem;
using model_common::WeightMap;

TinyDecoder::TinyDecoder(const std::optional<std::string>& say) {
  static std::atomic<int> serial{0};
  // The process id and the counter keep fixtures apart, both across parallel processes and within
  // one.
  dir = fs::temp_directory_path() /
        ("tolvan_tiny_decoder_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
  ModelGeneratorOptions options;
  options.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
  options.say = say;
  options.seed = 11;
  writeGeneratedModel(dir, options);
  config = generatedModelShapes(GeneratedModelSize::tiny, 4).decoder;
  checkpoint = model_common::CommonWeightLoader::loadAllSafetensors(dir, "model.", false);

  const WeightMap stripped =
      model_common::CommonWeightLoader::loadAllSafetensors(dir, "model.", true);
  quantized = std::make_unique<QuantizedTextModel>(config);
  WeightLoader::applyTextDecoderWeights(*quantized, stripped);

  // The float twin holds the same matrices, dequantized.
  WeightMap floats;
  for (const auto& [name, array] : stripped) {
    // These are read together with their weight below, and the float model gets no entry for them.
    if (name.ends_with(".scales") || name.ends_with(".biases")) continue;
    // Packed quantized weights are uint32; anything else, such as a norm weight, passes through
    // unchanged.
    if (!name.ends_with(".weight") || array.dtype() != tensor::uint32) {
      floats.emplace(name, array);
      continue;
    }
    // Cuts the 7 characters of ".weight", so "a.weight" looks up "a.scales" and "a.biases".
    const std::string prefix = name.substr(0, name.size() - 7);
    floats.emplace(
        name,
        tensor::dequantize(array, tensor::astype(stripped.at(prefix + ".scales"), tensor::float32),
                           tensor::astype(stripped.at(prefix + ".biases"), tensor::float32),
                           config.groupSize, config.bits));
  }
  floating = std::make_unique<FloatTextModel>(config);
  WeightLoader::applyTextDecoderWeights(*floating, floats);
  reference = std::make_unique<ReferenceDecoder>(checkpoint, config);
}

TinyDecoder::~TinyDecoder() { fs::remove_all(dir); }

}  // namespace qwen3_asr::testing
