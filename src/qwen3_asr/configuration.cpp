// Built-in presets of the model's shape records and the check of what the decoder takes.
#include "qwen3_asr/configuration.h"

namespace qwen3_asr {

// The head width is 896 / 14 = 64. A convolution chunk is 2 x 50 = 100 mel frames, so an attention
// window of 800 frames spans 8 chunks. Dropouts keep their default of 0.
Qwen3AudioEncoderConfig Qwen3AudioEncoderConfig::small() {
  Qwen3AudioEncoderConfig c;
  c.dModel = 896;
  c.encoderAttentionHeads = 14;
  c.encoderFFNDim = 3584;
  c.encoderLayers = 18;
  c.numMelBins = 128;
  c.maxSourcePositions = 1500;
  c.outputDim = 1024;
  c.downsampleHiddenSize = 480;
  c.convChunksize = 500;
  c.nWindow = 50;
  c.nWindowInfer = 800;
  c.layerNormEps = 1e-5f;
  // Three halvings take the 128 mel bins to 64, 32 and 16 rows.
  c.convOutInputDim = 7680;  // 480 channels x 16 frequency rows
  return c;
}

Qwen3AudioEncoderConfig Qwen3AudioEncoderConfig::large() {
  Qwen3AudioEncoderConfig c = small();
  // Heads grow with the width, so each stays 1024 / 16 = 64 wide.
  c.dModel = 1024;
  c.encoderAttentionHeads = 16;
  c.encoderFFNDim = 4096;
  c.encoderLayers = 24;
  // Equals hiddenSize of TextDecoderConfig::large(); change both together.
  c.outputDim = 2048;
  return c;
}

Qwen3AudioEncoderConfig Qwen3AudioEncoderConfig::defaultPreset() { return small(); }

TextDecoderConfig TextDecoderConfig::small() {
  TextDecoderConfig c;
  c.vocabSize = 151936;
  c.hiddenSize = 1024;
  c.numLayers = 28;
  c.numHeads = 16;
  c.numKVHeads = 8;
  // Set apart from hiddenSize: 16 heads x 128 give a query width of 2048, twice the hidden width
  // here.
  c.headDim = 128;
  c.intermediateSize = 3072;
  c.maxPositionEmbeddings = 65536;
  c.rmsNormEps = 1e-6f;
  c.ropeTheta = 1000000.0f;
  c.tieWordEmbeddings = true;
  c.groupSize = 64;
  c.bits = 4;
  return c;
}

TextDecoderConfig TextDecoderConfig::large() {
  TextDecoderConfig c = small();
  c.hiddenSize = 2048;
  c.intermediateSize = 6144;
  return c;
}

namespace {
// Works on its own copy, so a variant shares all other values with its 4-bit preset.
TextDecoderConfig withBits(TextDecoderConfig c, int64_t bits) {
  c.bits = bits;
  return c;
}
}  // namespace

TextDecoderConfig TextDecoderConfig::small5bit() { return withBits(small(), 5); }
TextDecoderConfig TextDecoderConfig::small8bit() { return withBits(small(), 8); }
TextDecoderConfig TextDecoderConfig::large5bit() { return withBits(large(), 5); }
TextDecoderConfig TextDecoderConfig::large8bit() { return withBits(large(), 8); }

// Returns the very reference it was given, so the result is valid only as long as the caller's
// record.
const TextDecoderConfig& checkSupportedByDecoder(const TextDecoderConfig& config) {
  using audio_common::AudioModelError;
  if (config.ropeScaling) {
    throw AudioModelError::invalidConfiguration(
        "text decoder", "\"ropeScaling\" (type \"" + config.ropeScaling->type +
                            "\") is set, but the decoder rotates positions unscaled; remove "
                            "\"ropeScaling\"");
  }
  // A default-constructed record fails here, because tieWordEmbeddings starts as false.
  if (!config.tieWordEmbeddings) {
    throw AudioModelError::invalidConfiguration(
        "text decoder",
        "\"tieWordEmbeddings\" is false, but the decoder takes its logits from the embedding "
        "table; set \"tieWordEmbeddings\" to true");
  }
  return config;
}

}  // namespace qwen3_asr
