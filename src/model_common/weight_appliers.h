// Moving checkpoint tensors into layers. A checkpoint is a map from tensor name to array,
// read from safetensors files; each applier takes a layer, the layer's name prefix p in the
// checkpoint (it reads p + ".weight", p + ".bias", ...) and the map, and replaces the
// layer's parameters with the tensors it finds, in one update.
//
// Plain appliers never fail: absent tensors (and tensors for parameters the layer does not
// have) are skipped, shapes and dtypes are not checked, frozen layers take the values too,
// and a layer for which nothing was found is left untouched. The checked appliers first
// verify that packed quantized tensors agree with the layer's bit width and group size and
// explain a disagreement in words (QuantizedWeightMismatch), leaving the layer untouched.
// All functions are stateless; a layer must not be used by another thread while it is
// being filled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio_common/errors.h"
#include "model_common/layers.h"
#include "model_common/module.h"
#include "tensor/array.h"

namespace model_common {

// Missing or unusable weight files. what() is the description.
class WeightLoadingError : public audio_common::Error {
 public:
  enum class Kind { noWeightsFound, incompatibleWeights, missingRequiredWeight };

  // "No safetensors files found in: " + the directory's path.
  static WeightLoadingError noWeightsFound(const std::filesystem::path& directory);
  // "Incompatible weights: " + message.
  static WeightLoadingError incompatibleWeights(const std::string& message);
  // "Missing required weight: " + the tensor's name.
  static WeightLoadingError missingRequiredWeight(const std::string& name);

  Kind kind() const { return kind_; }
  // The directory's path, the message or the tensor name.
  const std::string& payload() const { return payload_; }

 private:
  WeightLoadingError(Kind kind, std::string payload, const std::string& description);
  Kind kind_;
  std::string payload_;
};

// Packed quantized tensors that disagree with the layer they are meant for. what() says
// which configuration value to fix.
class QuantizedWeightMismatch : public audio_common::Error {
 public:
  enum class Kind { missingWeight, missingScales, bits, groupSize, shape };

  static QuantizedWeightMismatch missingWeight(const std::string& tensor);
  static QuantizedWeightMismatch missingScales(const std::string& tensor);
  static QuantizedWeightMismatch bits(const std::string& tensor, int64_t declared, int64_t implied);
  static QuantizedWeightMismatch groupSize(const std::string& tensor, int64_t declared,
                                           int64_t implied);
  static QuantizedWeightMismatch shape(const std::string& tensor, const tensor::Shape& expected,
                                       const tensor::Shape& actual);

  Kind kind() const { return kind_; }
  // The layer's prefix; for shape, the full tensor name.
  const std::string& tensor() const { return tensor_; }
  int64_t declared() const { return declared_; }               // bits and groupSize
  int64_t implied() const { return implied_; }                 // bits and groupSize
  const tensor::Shape& expected() const { return expected_; }  // shape
  const tensor::Shape& actual() const { return actual_; }      // shape

 private:
  QuantizedWeightMismatch(Kind kind, std::string tensor, const std::string& description);
  Kind kind_;
  std::string tensor_;
  int64_t declared_ = 0, implied_ = 0;
  tensor::Shape expected_, actual_;
};

namespace CommonWeightLoader {

// (checkpoint suffix, parameter name) pairs, e.g. {".weight", "weight"}.
using TensorNames = std::vector<std::pair<std::string, std::string>>;

// The common step of every plain applier: for each pair whose tensor prefix + suffix is in
// weights and whose parameter the layer has, replaces that parameter; one update for all.
// Returns the number of parameters replaced.
int applyNamedWeights(Module& layer, const std::string& prefix, const WeightMap& weights,
                      const TensorNames& names);

// ".weight" -> weight, ".bias" -> bias.
void applyLinearWeights(Linear& layer, const std::string& prefix, const WeightMap& weights);
void applyLayerNormWeights(LayerNorm& layer, const std::string& prefix, const WeightMap& weights);
// ".weight" -> weight.
void applyRMSNormWeights(RMSNorm& layer, const std::string& prefix, const WeightMap& weights);
void applyEmbeddingWeights(Embedding& layer, const std::string& prefix, const WeightMap& weights);
// ".weight", and for a quantized layer ".scales" and ".biases", then ".bias".
void applyQuantizedLinearWeights(LinearLayer& layer, const std::string& prefix,
                                 const WeightMap& weights);
// ".weight", ".scales", ".biases".
void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                    const WeightMap& weights);
// As applyQuantizedLinearWeights when the checkpoint holds prefix + ".scales" and the layer
// is quantized; otherwise as applyLinearWeights (".weight", ".bias").
void applyMaybeQuantizedLinearWeights(LinearLayer& layer, const std::string& prefix,
                                      const WeightMap& weights);
// A 1-D convolution with "weight" [out, kernel, in] and "bias": ".weight" (permuted from
// [out, in, kernel] when transpose) and ".bias".
void applyConv1dWeights(Module& layer, const std::string& prefix, const WeightMap& weights,
                        bool transpose);
// The same for a transposed 1-D convolution, whose stored weight is [in, out, kernel].
void applyConvTransposed1dWeights(Module& layer, const std::string& prefix,
                                  const WeightMap& weights, bool transpose);
// applyMaybeQuantizedLinearWeights on the children at prefix + ".gate_proj", ".up_proj",
// ".down_proj".
void applyMLPWeights(MLP& layer, const std::string& prefix, const WeightMap& weights);
// applyQuantizedLinearWeights on the same three children.
void applyQuantizedMLPWeights(QuantizedMLP& layer, const std::string& prefix,
                              const WeightMap& weights);

// Checks prefix + ".weight" and ".scales" against the layer's bit width, group size and
// current packed shape, then applies as applyQuantizedLinearWeights. Throws
// QuantizedWeightMismatch at the first problem.
void applyCheckedQuantizedLinearWeights(QuantizedLinear& layer, const std::string& prefix,
                                        const WeightMap& weights);
// The same against the embedding's declared count, dimensions, bits and group size.
void applyCheckedQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                           const WeightMap& weights);

// The files of `directory` whose extension is exactly ".safetensors" (case-sensitive),
// sorted by file name. Throws WeightLoadingError::noWeightsFound when there is none and
// the listing's std::filesystem::filesystem_error unchanged.
std::vector<std::filesystem::path> safetensorFilesIn(const std::filesystem::path& directory);

// The tensors of one safetensors file; the reader's errors pass unchanged.
WeightMap loadSafetensors(const std::filesystem::path& file);

// The tensors of every file of directory whose extension is exactly ".safetensors", merged
// in file-name order (a later file's tensor replaces an earlier one of the same name). With
// a prefix only names that start with it are kept, without it when stripPrefix. Throws
// WeightLoadingError::noWeightsFound when there is no such file, the listing's
// std::filesystem::filesystem_error, or a reader error.
WeightMap loadAllSafetensors(const std::filesystem::path& directory,
                             const std::optional<std::string>& prefix = std::nullopt,
                             bool stripPrefix = false);

}  // namespace CommonWeightLoader
}  // namespace model_common
