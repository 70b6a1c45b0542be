// The text decoder written out as its plain composition of array operations, for tests:
// embedding lookup, pre-norm layers with per-head query/key norms, rotate-half rotary
// embedding, causal grouped-query attention and the SiLU-gated MLP, the final norm and
// the tied projection. No cache and no fused kernel: every position is recomputed. With a
// 16-bit dtype every intermediate result is rounded to it, as a 16-bit implementation's
// would be.
#pragma once

#include <cstdint>
#include <vector>

#include "model_common/module.h"
#include "qwen3_asr/configuration.h"
#include "tensor/array.h"

namespace qwen3_asr::testing {

class ReferenceDecoder {
 public:
  // checkpoint: the tensors under "model." (names with the prefix).
  ReferenceDecoder(const model_common::WeightMap& checkpoint, const TextDecoderConfig& config,
                   tensor::Dtype dtype = tensor::float32);

  // Embeddings [ids, hidden] (float32 values of the working dtype).
  tensor::Array embed(const std::vector<int64_t>& ids) const;
  // The hidden states [L, hidden] after the final norm of the positions `embeddings`
  // [L, hidden] (float32 values of the working dtype).
  tensor::Array hiddenStates(const tensor::Array& embeddings) const;
  // The logits [vocabSize] (float32) of the last of those positions.
  tensor::Array lastLogits(const tensor::Array& embeddings) const;

 private:
  tensor::Array weight(const std::string& name) const;  // float32 of a quantized matrix
  tensor::Array linear(const tensor::Array& x, const std::string& name) const;
  tensor::Array rmsNorm(const tensor::Array& x, const std::string& name) const;
  tensor::Array round(const tensor::Array& x) const;  // to dtype_ and back to float32
  tensor::Array rope(const tensor::Array& x) const;   // x [heads, L, headDim]

  const model_common::WeightMap& checkpoint_;
  TextDecoderConfig config_;
  tensor::Dtype dtype_;
  tensor::Array table_;  // the dequantized embedding, float32 [vocab, hidden]
};

}  // namespace qwen3_asr::testing
