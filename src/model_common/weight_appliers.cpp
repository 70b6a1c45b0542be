/*
 * Moves checkpoint tensors into layers by name and builds the name-to-array map from safetensors
 * files. Every applier ends in applyNamedWeights, which gathers the tensors that both the map and
 * the layer know and passes them on in a single update. The appliers differ in the suffix table
 * they choose and in what happens first: convolutions may permute the weight, MLPs visit three
 * child projections, and the checked ones run checkQuantized so that a mismatch throws before the
 * layer changes. Loading a directory lists and sorts its files, merges their tensors and then
 * filters by prefix.
 */
#include "model_common/weight_appliers.h"

#include <algorithm>

#include "tensor/ops.h"
#include "tensor/safetensors.h"

namespace model_common {
namespace {

using tensor::Array;
using tensor::Shape;

const CommonWeightLoader::TensorNames kWeightAndBias{{".weight", "weight"}, {".bias", "bias"}};
const CommonWeightLoader::TensorNames kWeightOnly{{".weight", "weight"}};
const CommonWeightLoader::TensorNames kQuantized{
    {".weight", "weight"}, {".scales", "scales"}, {".biases", "biases"}};
// ".biases" and ".bias" are different tensors: the first accompanies ".scales" in the packed
// weight, the second is the layer's own bias. Names are matched exactly, so the two cannot be
// confused.
const CommonWeightLoader::TensorNames kQuantizedAndBias{
    {".weight", "weight"}, {".scales", "scales"}, {".biases", "biases"}, {".bias", "bias"}};

// The returned pointer refers into the map and is valid only while that entry exists; null means
// the name is absent.
const Array* find(const WeightMap& weights, const std::string& name) {
  const auto it = weights.find(name);
  return it == weights.end() ? nullptr : &it->second;
}

// a * b / c, or nothing when a * b overflows int64.
std::optional<int64_t> mulDiv(int64_t a, int64_t b, int64_t c) {
  int64_t product = 0;
  // Overflow is tested on the product, before the division, even if the quotient would have
  // fitted. The division truncates, and c must not be zero.
  if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
  return product / c;
}

// The checks shared by both checked appliers: rows and in are the logical matrix's, b and g
// its declared bit width and group size.
void checkQuantized(const std::string& prefix, const WeightMap& weights, int64_t rows, int64_t in,
                    int64_t b, int64_t g) {
  const Array* w = find(weights, prefix + ".weight");
  if (!w) throw QuantizedWeightMismatch::missingWeight(prefix);
  const Array* s = find(weights, prefix + ".scales");
  if (!s) throw QuantizedWeightMismatch::missingScales(prefix);

  // Packed columns are 32-bit words: 512 inputs at 4 bits take 512 · 4 / 32 = 64 columns. On
  // overflow the expected shape shows -1 and the check fails through !packedCols.
  const std::optional<int64_t> packedCols = mulDiv(in, b, 32);
  const Shape expectedWeight{rows, packedCols.value_or(-1)};
  if (!packedCols || w->shape() != expectedWeight) {
    // When the rows agree and only the column count is off, the checkpoint's real bit width can be
    // worked out. With 512 inputs and 128 columns, 128 · 32 / 512 = 8, so the error names 8-bit
    // packing. If the division leaves a remainder, or in is 0, the plain shape error below is
    // thrown instead.
    if (w->ndim() == 2 && w->shape(0) == rows && in > 0) {
      const std::optional<int64_t> bitsTimesIn = mulDiv(w->shape(1), 32, 1);
      if (bitsTimesIn && *bitsTimesIn % in == 0) {
        throw QuantizedWeightMismatch::bits(prefix, b, *bitsTimesIn / in);
      }
    }
    throw QuantizedWeightMismatch::shape(prefix + ".weight", expectedWeight, w->shape());
  }
  // Each row has one scale per group of g inputs: 512 inputs in groups of 64 need 8 columns.
  const Shape expectedScales{rows, in / g};
  if (s->shape() == expectedScales) return;
  // The column count reveals the group size the checkpoint was made with: 16 columns for 512
  // inputs imply groups of 32. The test for a positive count keeps the modulo from dividing by
  // zero.
  if (s->ndim() == 2 && s->shape(0) == rows && s->shape(1) > 0 && in % s->shape(1) == 0) {
    throw QuantizedWeightMismatch::groupSize(prefix, g, in / s->shape(1));
  }
  throw QuantizedWeightMismatch::shape(prefix + ".scales", expectedScales, s->shape());
}

void applyPermutedConv(Module& layer, const std::string& prefix, const WeightMap& weights,
                       bool transpose, const tensor::Axes& axes) {
  // The temporary map is keyed by bare suffix, which is why applyNamedWeights is called with an
  // empty prefix. An absent tensor is simply not added, so its parameter keeps its value.
  WeightMap taken;
  if (const Array* w = find(weights, prefix + ".weight")) {
    taken.emplace(".weight", transpose ? tensor::transpose(*w, axes) : *w);
  }
  if (const Array* b = find(weights, prefix + ".bias")) taken.emplace(".bias", *b);
  CommonWeightLoader::applyNamedWeights(layer, "", taken, kWeightAndBias);
}

}  // namespace

// The payload is kept apart from the description so that callers can read the path or name without
// parsing the message.
WeightLoadingError::WeightLoadingError(Kind kind, std::string payload,
                                       const std::string& description)
    : audio_common::Error(description), kind_(kind), payload_(std::move(payload)) {}

WeightLoadingError WeightLoadingError::noWeightsFound(const std::filesystem::path& directory) {
  return {Kind::noWeightsFound, directory.string(),
          "No safetensors files found in: " + directory.string()};
}

WeightLoadingError WeightLoadingError::incompatibleWeights(const std::string& message) {
  return {Kind::incompatibleWeights, message, "Incompatible weights: " + message};
}

WeightLoadingError WeightLoadingError::missingRequiredWeight(const std::string& name) {
  return {Kind::missingRequiredWeight, name, "Missing required weight: " + name};
}

QuantizedWeightMismatch::QuantizedWeightMismatch(Kind kind, std::string tensor,
                                                 const std::string& description)
    : audio_common::Error(description), kind_(kind), tensor_(std::move(tensor)) {}

QuantizedWeightMismatch QuantizedWeightMismatch::missingWeight(const std::string& tensor) {
  return {Kind::missingWeight, tensor,
          "Quantized weight missing from checkpoint: " + tensor + ".weight"};
}

QuantizedWeightMismatch QuantizedWeightMismatch::missingScales(const std::string& tensor) {
  return {Kind::missingScales, tensor,
          "Quantized weight " + tensor + ".weight has no matching " + tensor + ".scales"};
}

QuantizedWeightMismatch QuantizedWeightMismatch::bits(const std::string& tensor, int64_t declared,
                                                      int64_t implied) {
  const std::string d = std::to_string(declared), i = std::to_string(implied);
  QuantizedWeightMismatch e(Kind::bits, tensor,
                            "Quantization mismatch at " + tensor + ": config declares " + d +
                                "-bit weights but the checkpoint is packed " + i +
                                "-bit. Fix the model config's quantization_bits rather than "
                                "loading it as " +
                                d + "-bit.");
  // The constructor takes only what all kinds share, so each factory fills in its own details
  // afterwards. For the kinds that do not set them, declared and implied stay 0.
  e.declared_ = declared;
  e.implied_ = implied;
  return e;
}

QuantizedWeightMismatch QuantizedWeightMismatch::groupSize(const std::string& tensor,
                                                           int64_t declared, int64_t implied) {
  QuantizedWeightMismatch e(Kind::groupSize, tensor,
                            "Quantization mismatch at " + tensor + ": config declares group size " +
                                std::to_string(declared) + " but the checkpoint's scales imply " +
                                std::to_string(implied) +
                                ". Fix the model config's quantization_group_size.");
  e.declared_ = declared;
  e.implied_ = implied;
  return e;
}

// Unlike the other factories, this one receives the full tensor name, suffix included, because
// either the weight or the scales may be at fault.
QuantizedWeightMismatch QuantizedWeightMismatch::shape(const std::string& tensor,
                                                       const Shape& expected, const Shape& actual) {
  QuantizedWeightMismatch e(Kind::shape, tensor,
                            "Weight shape mismatch at " + tensor + ": expected " +
                                tensor::format_shape(expected) + ", got " +
                                tensor::format_shape(actual));
  e.expected_ = expected;
  e.actual_ = actual;
  return e;
}

namespace CommonWeightLoader {

int applyNamedWeights(Module& layer, const std::string& prefix, const WeightMap& weights,
                      const TensorNames& names) {
  // A tensor is taken only if its parameter is among the layer's own paths, so a checkpoint bias
  // is skipped for a layer built without one.
  const std::vector<std::string> paths = layer.parameterPaths();
  WeightMap found;
  for (const auto& [suffix, parameter] : names) {
    const Array* tensor = find(weights, prefix + suffix);
    if (tensor && std::find(paths.begin(), paths.end(), parameter) != paths.end()) {
      found.emplace(parameter, *tensor);
    }
  }
  // With nothing found, update is not called at all and the function returns 0.
  if (!found.empty()) layer.update(found);
  return static_cast<int>(found.size());
}

void applyLinearWeights(Linear& layer, const std::string& prefix, const WeightMap& weights) {
  applyNamedWeights(layer, prefix, weights, kWeightAndBias);
}

void applyLayerNormWeights(LayerNorm& layer, const std::string& prefix, const WeightMap& weights) {
  applyNamedWeights(layer, prefix, weights, kWeightAndBias);
}

void applyRMSNormWeights(RMSNorm& layer, const std::string& prefix, const WeightMap& weights) {
  applyNamedWeights(layer, prefix, weights, kWeightOnly);
}

void applyEmbeddingWeights(Embedding& layer, const std::string& prefix, const WeightMap& weights) {
  applyNamedWeights(layer, prefix, weights, kWeightOnly);
}

void applyQuantizedLinearWeights(LinearLayer& layer, const std::string& prefix,
                                 const WeightMap& weights) {
  // LinearLayer may be plain or quantized, so the runtime type picks the table; a plain layer is
  // never offered scales or biases.
  const bool quantized = dynamic_cast<QuantizedLinear*>(&layer) != nullptr;
  applyNamedWeights(layer, prefix, weights, quantized ? kQuantizedAndBias : kWeightAndBias);
}

void applyQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                    const WeightMap& weights) {
  applyNamedWeights(layer, prefix, weights, kQuantized);
}

void applyMaybeQuantizedLinearWeights(LinearLayer& layer, const std::string& prefix,
                                      const WeightMap& weights) {
  // Both the checkpoint and the layer must be quantized for the packed route. In every other
  // combination only ".weight" and ".bias" are considered.
  if (find(weights, prefix + ".scales") && dynamic_cast<QuantizedLinear*>(&layer)) {
    applyQuantizedLinearWeights(layer, prefix, weights);
  } else {
    applyNamedWeights(layer, prefix, weights, kWeightAndBias);
  }
}

void applyConv1dWeights(Module& layer, const std::string& prefix, const WeightMap& weights,
                        bool transpose) {
  // Axis i of the result is axis axes[i] of the source: [out, in, kernel] = [8, 4, 3] becomes
  // [out, kernel, in] = [8, 3, 4].
  applyPermutedConv(layer, prefix, weights, transpose, {0, 2, 1});
}

void applyConvTransposed1dWeights(Module& layer, const std::string& prefix,
                                  const WeightMap& weights, bool transpose) {
  // Here the input channels come first in the checkpoint, so they move to the end: [in, out,
  // kernel] = [4, 8, 3] becomes [8, 3, 4].
  applyPermutedConv(layer, prefix, weights, transpose, {1, 2, 0});
}

void applyMLPWeights(MLP& layer, const std::string& prefix, const WeightMap& weights) {
  // The choice between packed and plain is made per projection, so one MLP may mix both.
  applyMaybeQuantizedLinearWeights(layer.gateProj(), prefix + ".gate_proj", weights);
  applyMaybeQuantizedLinearWeights(layer.upProj(), prefix + ".up_proj", weights);
  applyMaybeQuantizedLinearWeights(layer.downProj(), prefix + ".down_proj", weights);
}

void applyQuantizedMLPWeights(QuantizedMLP& layer, const std::string& prefix,
                              const WeightMap& weights) {
  applyQuantizedLinearWeights(layer.gateProj(), prefix + ".gate_proj", weights);
  applyQuantizedLinearWeights(layer.upProj(), prefix + ".up_proj", weights);
  applyQuantizedLinearWeights(layer.downProj(), prefix + ".down_proj", weights);
}

void applyCheckedQuantizedLinearWeights(QuantizedLinear& layer, const std::string& prefix,
                                        const WeightMap& weights) {
  const Shape& packed = layer.quantizedWeights().packedWeightShape();
  const int64_t b = layer.bits();
  const int64_t rows = packed.empty() ? 0 : packed[0];
  // The logical input width is recovered from the layer's current packed shape: 64 columns at 4
  // bits give 64 · 32 / 4 = 512. A missing dimension or an overflow yields 0, for which
  // checkQuantized expects zero columns and so rejects a weight that has some.
  const int64_t in = packed.size() < 2 ? 0 : mulDiv(packed[1], 32, b).value_or(0);
  checkQuantized(prefix, weights, rows, in, b, layer.groupSize());
  applyQuantizedLinearWeights(layer, prefix, weights);
}

void applyCheckedQuantizedEmbeddingWeights(PreQuantizedEmbedding& layer, const std::string& prefix,
                                           const WeightMap& weights) {
  // The embedding reports its logical size directly, so nothing has to be derived from the packed
  // shape. The check must stay ahead of the apply call, which does not compare shapes itself.
  checkQuantized(prefix, weights, layer.embeddingCount(), layer.dimensions(), layer.bits(),
                 layer.groupSize());
  applyQuantizedEmbeddingWeights(layer, prefix, weights);
}

WeightMap loadSafetensors(const std::filesystem::path& file) {
  return tensor::load_safetensors(file.string()).first;
}

std::vector<std::filesystem::path> safetensorFilesIn(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  // Only direct entries of the directory are visited, not those in subdirectories.
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.path().extension() == ".safetensors") files.push_back(entry.path());
  }
  if (files.empty()) throw WeightLoadingError::noWeightsFound(directory);
  // The iterator's order is unspecified, and loadAllSafetensors lets later files win, so sorting
  // makes the merge repeatable. Names compare as text: "part-10" comes before "part-2".
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  return files;
}

WeightMap loadAllSafetensors(const std::filesystem::path& directory,
                             const std::optional<std::string>& prefix, bool stripPrefix) {
  const std::vector<std::filesystem::path> files = safetensorFilesIn(directory);
  WeightMap merged;
  for (const auto& file : files) {
    // insert_or_assign, unlike emplace, replaces an existing entry, which is what gives the later
    // file precedence.
    for (auto& [name, array] : loadSafetensors(file)) merged.insert_or_assign(name, array);
  }
  if (!prefix) return merged;
  WeightMap kept;
  for (auto& [name, array] : merged) {
    // The prefix is matched and cut literally, so a separator must be part of it: "encoder." turns
    // "encoder.conv.weight" into "conv.weight". Cutting the same text from distinct names leaves
    // them distinct, so emplace drops nothing.
    if (name.starts_with(*prefix)) {
      kept.emplace(stripPrefix ? name.substr(prefix->size()) : name, array);
    }
  }
  return kept;
}

}  // namespace CommonWeightLoader
}  // namespace model_common
