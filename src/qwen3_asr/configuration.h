// Shape records of the model: the audio encoder's and the text decoder's
// hyper-parameters with their built-in presets. Plain values, freely copied; the
// layers size themselves from these records and never read a file for their shapes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "audio_common/errors.h"

namespace qwen3_asr {

// Hyper-parameters of the audio encoder. Presets: small(), large(), defaultPreset()
// (the same value as small()).
struct Qwen3AudioEncoderConfig {
  int64_t dModel = 0;                 // width of the encoder's token vectors
  int64_t encoderAttentionHeads = 0;  // attention heads per layer
  int64_t encoderFFNDim = 0;          // inner width of each feed-forward block
  int64_t encoderLayers = 0;          // transformer layers
  int64_t numMelBins = 0;             // the feature extractor's 128 (the input's shape is used)
  int64_t maxSourcePositions = 0;     // carried; no position limit is checked
  int64_t outputDim = 0;              // output width; equals the decoder's hiddenSize
  int64_t downsampleHiddenSize = 0;   // channels of the three front-end convolutions
  int64_t convChunksize = 0;          // carried; unused
  int64_t nWindow = 0;                // half a convolution chunk, in mel frames
  int64_t nWindowInfer = 0;           // one attention window, in mel frames
  float dropout = 0;                  // training only
  float attentionDropout = 0;         // training only
  float activationDropout = 0;        // training only
  float layerNormEps = 0;             // epsilon of every encoder layer norm
  // Input width of the projection after the convolutions: downsampleHiddenSize times
  // the frequency rows left of numMelBins after three stride-2 convolutions. Stored,
  // not computed; a hand-built record must keep that product here.
  int64_t convOutInputDim = 0;

  static Qwen3AudioEncoderConfig small();
  static Qwen3AudioEncoderConfig large();
  static Qwen3AudioEncoderConfig defaultPreset();

  bool operator==(const Qwen3AudioEncoderConfig&) const = default;
};

// Rotary scaling parameters of the decoder; no preset has them.
struct RopeScaling {
  std::string type;                                      // the scaling kind
  std::optional<float> factor;                           // scaling factor
  std::optional<int64_t> originalMaxPositionEmbeddings;  // trained context length

  bool operator==(const RopeScaling&) const = default;
};

// Hyper-parameters of the quantized text decoder. Presets: small(), large() (4-bit)
// and their 5-bit and 8-bit variants, which differ only in `bits`.
struct TextDecoderConfig {
  int64_t vocabSize = 0;              // embedding rows and logits width
  int64_t hiddenSize = 0;             // decoder width; equals the encoder's outputDim
  int64_t numLayers = 0;              // decoder layers
  int64_t numHeads = 0;               // query heads
  int64_t numKVHeads = 0;             // key/value heads (grouped-query attention)
  int64_t headDim = 0;                // width of one head
  int64_t intermediateSize = 0;       // inner width of the gated MLP
  int64_t maxPositionEmbeddings = 0;  // prompt and generated ids together stay below it
  float rmsNormEps = 0;               // epsilon of every RMS norm
  float ropeTheta = 0;                // base of the rotary position embedding
  // The decoder takes neither a rope scaling nor untied embeddings (checkSupportedByDecoder).
  std::optional<RopeScaling> ropeScaling;
  bool tieWordEmbeddings = false;  // output projection shares the embedding table
  int64_t groupSize = 0;           // quantization group size of the weights
  int64_t bits = 0;                // quantization bit width of the weights

  static TextDecoderConfig small();
  static TextDecoderConfig large();
  static TextDecoderConfig small5bit();
  static TextDecoderConfig small8bit();
  static TextDecoderConfig large5bit();
  static TextDecoderConfig large8bit();

  bool operator==(const TextDecoderConfig&) const = default;
};

// `config` when the text decoder can be built from it. Throws audio_common::AudioModelError
// (an invalid configuration) naming the field when config asks for what the decoder does
// not do: a rope scaling (positions rotate unscaled) or untied word embeddings (the logits
// always come from the embedding table).
const TextDecoderConfig& checkSupportedByDecoder(const TextDecoderConfig& config);

// A JSON text that does not describe a shape record, or a shapes file that cannot be read;
// the message names the key (or the file).
class ConfigJsonError : public audio_common::Error {
 public:
  using audio_common::Error::Error;
};

// JSON form of the decoder records: one object per record, keys equal to the field
// names except "original_max_position_embeddings". Absent optional fields are left
// out when writing and may be missing when reading; unknown keys are ignored.
std::string toJson(const RopeScaling& scaling);
std::string toJson(const TextDecoderConfig& config);

// Parse the JSON form. Throws ConfigJsonError naming the key when the text is not
// JSON, a required key is missing, a value has the wrong JSON type or a number does
// not fit the field, and when a value is one the layers cannot be built from: a size
// below 1 or beyond a generous bound, heads that do not divide their width, an odd head
// width, a width that is not whole quantization groups, a group size or bit width the
// quantized layout lacks, an epsilon or rope theta not above 0; the message says what is
// allowed. No partly filled or unchecked record is ever returned.
RopeScaling ropeScalingFromJson(const std::string& json);
TextDecoderConfig textDecoderConfigFromJson(const std::string& json);

// The same JSON form for the encoder record: one object, keys equal to the field names,
// every key required; checked likewise (also: 128 mel bins, the feature extractor's, a
// convOutInputDim that is the convolutions' output width, probabilities for dropouts).
std::string toJson(const Qwen3AudioEncoderConfig& config);
Qwen3AudioEncoderConfig audioEncoderConfigFromJson(const std::string& json);

// The shapes of a whole model, for models whose shapes no identifier names (generated
// test models): {"encoder": {...}, "decoder": {...}} with the two records' JSON forms,
// checked as those are and for an encoder outputDim equal to the decoder's hiddenSize.
struct ModelShapes {
  Qwen3AudioEncoderConfig encoder;
  TextDecoderConfig decoder;

  bool operator==(const ModelShapes&) const = default;
};
std::string toJson(const ModelShapes& shapes);
ModelShapes modelShapesFromJson(const std::string& json);

// The tolerant form for running a model with hand-made shapes: an "encoder" object whose
// missing keys keep the values of presets.encoder, and a "decoder" object in the strict
// form above; a missing object keeps the preset record, other keys are ignored. Throws
// ConfigJsonError as the strict reader does, checking the shapes that result.
ModelShapes modelShapesFromJson(const std::string& json, const ModelShapes& presets);
// The same read from a file; the message of a ConfigJsonError names the file, also when
// it cannot be read or is not a regular file (a FIFO is refused without waiting on it).
ModelShapes readModelShapesFile(const std::filesystem::path& path, const ModelShapes& presets);

}  // namespace qwen3_asr
