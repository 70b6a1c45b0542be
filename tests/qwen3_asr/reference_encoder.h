// The audio encoder written out as plain loops, for tests: convolutions as nested sums,
// exact GELU, channel-major flattening, the restarting sinusoidal table, valid positions
// chunk by chunk, and attention as the softmax of products under the block-diagonal window
// mask built from segment numbers. With a 16-bit dtype every intermediate result is
// rounded to it, as a 16-bit implementation's would be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model_common/module.h"
#include "qwen3_asr/configuration.h"
#include "tensor/array.h"

namespace qwen3_asr::testing {

class ReferenceEncoder {
 public:
  // checkpoint: the tensors under "audio_tower." (names with the prefix).
  ReferenceEncoder(const model_common::WeightMap& checkpoint, const Qwen3AudioEncoderConfig& config,
                   tensor::Dtype dtype);

  // features: mel-major [128 * frames]; result [N * outputDim] row-major, N in *tokens.
  std::vector<float> encode(const std::vector<float>& features, int64_t frames,
                            int64_t* tokens) const;

 private:
  using Vec = std::vector<float>;
  Vec weight(const std::string& name) const;  // float32 values of a checkpoint tensor
  Vec round(Vec v) const;                     // to dtype_ and back to float32
  // x [rows, in] -> [rows, out] with weight [out, in] and, when given, bias.
  Vec linear(const Vec& x, int64_t rows, const std::string& name, bool bias = true) const;
  Vec layerNorm(const Vec& x, int64_t rows, const std::string& name) const;
  // One stride-2, padding-1 3x3 convolution of [n, h, w, cin] images, then GELU.
  Vec convGelu(const Vec& x, int64_t n, int64_t& h, int64_t& w, int64_t cin,
               const std::string& name) const;
  // Attention of x [rows, d] where a and b attend when segment[a] == segment[b].
  Vec attention(const Vec& x, int64_t rows, const std::vector<int>& segment,
                const std::string& prefix) const;

  const model_common::WeightMap& checkpoint_;
  Qwen3AudioEncoderConfig config_;
  tensor::Dtype dtype_;
};

}  // namespace qwen3_asr::testing
