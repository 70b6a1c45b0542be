// The Qwen3 text decoder: pre-norm transformer layers with grouped-query attention,
// per-head RMS norms of queries and keys, rotate-half rotary embedding and a SiLU-gated
// MLP; a final RMS norm; logits through the embedding table itself (tied projection).
//
// The decoder exists as two twins that differ only in the kind of their weight-bearing
// layers: QuantizedTextModel (a PreQuantizedEmbedding and group-quantized linear layers, the
// one the pipeline builds) and FloatTextModel (a float table and dense linear layers, for
// unquantized weights). Both are one template over the layer kind.
//
// Parameters are placeholders after construction (nothing is read from a file) and are
// filled by weight loading under the checkpoint names "embed_tokens", "norm" and
// "layers.i.self_attn.q_proj", ... A decoder holds no state between calls but its
// parameters and the quantized twin's plan of single-position steps (made from the
// parameters); sequences live in the KVCache the caller threads through its calls. One
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "model_common/layers.h"
#include "model_common/module.h"
#include "model_common/sdpa.h"
#include "qwen3_asr/configuration.h"
#include "qwen3_asr/kv_cache.h"
#include "tensor/array.h"

namespace qwen3_asr {

class DecoderStepPlan;  // text_decoder_step.h

// What the forced aligner needs of a decoder: token embeddings and a decoder call on
// embeddings.
class ForcedAlignerTextDecoding {
 public:
  virtual ~ForcedAlignerTextDecoding() = default;
  // The embeddings of int32 token ids [B, L]: [B, L, hiddenSize].
  virtual tensor::Array embeddings(const tensor::Array& ids) const = 0;
  // The model call with embeddings and no ids: (hidden states, new cache).
  virtual std::pair<tensor::Array, KVCache> decode(
      const tensor::Array& inputsEmbeds, const std::optional<tensor::Array>& attentionMask,
      const std::optional<KVCache>& cache) const = 0;
};

// The quantized twin's layers: group size and bits from the configuration.
struct QuantizedLayerKind {
  using Embedding = model_common::PreQuantizedEmbedding;
  using MLP = model_common::QuantizedMLP;
  static std::unique_ptr<model_common::LinearLayer> linear(int64_t in, int64_t out,
                                                           const TextDecoderConfig& config);
  static std::unique_ptr<Embedding> embedding(const TextDecoderConfig& config);
  static std::unique_ptr<MLP> mlp(const TextDecoderConfig& config);
};

// The float twin's layers.
struct FloatLayerKind {
  using Embedding = model_common::Embedding;
  using MLP = model_common::MLP;
  static std::unique_ptr<model_common::LinearLayer> linear(int64_t in, int64_t out,
                                                           const TextDecoderConfig& config);
  static std::unique_ptr<Embedding> embedding(const TextDecoderConfig& config);
  static std::unique_ptr<MLP> mlp(const TextDecoderConfig& config);
};

template <class Kind>
class TextAttention : public model_common::Module {
 public:
  explicit TextAttention(const TextDecoderConfig& config);

  // x [B, L, hiddenSize] attends to the cached positions and to itself under `mask`:
  // (output [B, L, hiddenSize], the layer's cache extended by the L new positions).
  std::pair<tensor::Array, LayerCache> operator()(const tensor::Array& x,
                                                  const model_common::SDPA::MaskMode& mask,
                                                  const LayerCache& cache) const;

  const int64_t numHeads, numKVHeads, headDim;
  const float scale;  // 1 / sqrt(headDim)

  model_common::LinearLayer& qProj() { return *qProj_; }
  model_common::LinearLayer& kProj() { return *kProj_; }
  model_common::LinearLayer& vProj() { return *vProj_; }
  model_common::LinearLayer& oProj() { return *oProj_; }
  model_common::RMSNorm& qNorm() { return qNorm_; }
  model_common::RMSNorm& kNorm() { return kNorm_; }
  const model_common::LinearLayer& qProj() const { return *qProj_; }
  const model_common::LinearLayer& kProj() const { return *kProj_; }
  const model_common::LinearLayer& vProj() const { return *vProj_; }
  const model_common::LinearLayer& oProj() const { return *oProj_; }
  const model_common::RMSNorm& qNorm() const { return qNorm_; }
  const model_common::RMSNorm& kNorm() const { return kNorm_; }
  float ropeTheta() const { return ropeTheta_; }

 private:
  std::unique_ptr<model_common::LinearLayer> qProj_, kProj_, vProj_, oProj_;
  model_common::RMSNorm qNorm_, kNorm_;
  float ropeTheta_;
};

template <class Kind>
class TextDecoderLayer : public model_common::Module {
 public:
  explicit TextDecoderLayer(const TextDecoderConfig& config);

  // Pre-norm attention and MLP, each added to its input: (output, new cache entry).
  std::pair<tensor::Array, LayerCache> operator()(const tensor::Array& x,
                                                  const model_common::SDPA::MaskMode& mask,
                                                  const LayerCache& cache) const;

  // The same output in two parts, residual + mlp, left unsummed so that the next norm can
  // add them in the same pass (fast::add_rms_norm); `normed` is inputLayerNorm(x).
  struct Parts {
    tensor::Array residual, mlp;
    LayerCache cache;
  };
  Parts parts(const tensor::Array& x, const tensor::Array& normed,
              const model_common::SDPA::MaskMode& mask, const LayerCache& cache) const;

  TextAttention<Kind>& selfAttn() { return selfAttn_; }
  typename Kind::MLP& mlp() { return *mlp_; }
  model_common::RMSNorm& inputLayerNorm() { return inputLayerNorm_; }
  const model_common::RMSNorm& inputLayerNorm() const { return inputLayerNorm_; }
  model_common::RMSNorm& postAttentionLayerNorm() { return postAttentionLayerNorm_; }
  const TextAttention<Kind>& selfAttn() const { return selfAttn_; }
  const typename Kind::MLP& mlp() const { return *mlp_; }
  const model_common::RMSNorm& postAttentionLayerNorm() const { return postAttentionLayerNorm_; }

 private:
  TextAttention<Kind> selfAttn_;
  std::unique_ptr<typename Kind::MLP> mlp_;
  model_common::RMSNorm inputLayerNorm_, postAttentionLayerNorm_;
};

template <class Kind>
class TextModel : public model_common::Module, public ForcedAlignerTextDecoding {
 public:
  // Throws audio_common::AudioModelError when config asks for what the decoder does not
  // do (checkSupportedByDecoder).
  explicit TextModel(const TextDecoderConfig& config);
  ~TextModel() override;

  // Hidden states [B, L, hiddenSize] after the final norm, and the cache extended by the L
  // positions. inputsEmbeds [B, L, hiddenSize] wins over inputIds (int32 [B, L]).
  // Without attentionMask (an additive mask broadcasting to [B, heads, L, T + L]) a
  // single position attends to everything and longer inputs causally. The process stops
  // when neither input is given or when a given cache does not hold one entry per layer.
  // The quantized twin takes a single position of one sequence without a mask in one team
  // of threads (DecoderStepPlan), planned at the first such call and again after its
  // matrices change; when its layers cannot take that step, one line on standard error
  // says why, once per decoder. A call of several positions calls beforeEachLayer, when
  // given, before each layer's work, and lets what it throws through (a long prefill can
  // stop there).
  std::pair<tensor::Array, KVCache> operator()(
      const std::optional<tensor::Array>& inputIds,
      const std::optional<tensor::Array>& inputsEmbeds = std::nullopt,
      const std::optional<tensor::Array>& attentionMask = std::nullopt,
      const std::optional<KVCache>& cache = std::nullopt,
      const std::function<void()>& beforeEachLayer = {}) const;

  tensor::Array embeddings(const tensor::Array& ids) const override;
  std::pair<tensor::Array, KVCache> decode(const tensor::Array& inputsEmbeds,
                                           const std::optional<tensor::Array>& attentionMask,
                                           const std::optional<KVCache>& cache) const override;

  // Bytes one single-position step must read: every parameter once, and the keys and
  // values of `cachedPositions` positions as the cache holds them (in the dtype of the
  // hidden states, which is that of the embeddings).
  double stepReadBytes(int64_t cachedPositions) const;

  const TextDecoderConfig config;
  // The token embedding; its asLinear gives the logits of hidden states.
  typename Kind::Embedding& embedTokens() const { return *embedTokens_; }
  std::vector<std::unique_ptr<TextDecoderLayer<Kind>>>& layers() { return layers_; }
  model_common::RMSNorm& norm() { return norm_; }

 private:
  std::unique_ptr<typename Kind::Embedding> embedTokens_;
  std::vector<std::unique_ptr<TextDecoderLayer<Kind>>> layers_;
  model_common::RMSNorm norm_;
  // The quantized twin's plan of single-position steps, once made, and whether the reason
  // its layers cannot take them has been told.
  mutable std::unique_ptr<DecoderStepPlan> stepPlan_;
  mutable bool stepPlanRefusalTold_ = false;
};

using QuantizedTextAttention = TextAttention<QuantizedLayerKind>;
using QuantizedTextDecoderLayer = TextDecoderLayer<QuantizedLayerKind>;
using QuantizedTextMLP = QuantizedLayerKind::MLP;
using QuantizedTextModel = TextModel<QuantizedLayerKind>;
using FloatTextAttention = TextAttention<FloatLayerKind>;
using FloatTextDecoderLayer = TextDecoderLayer<FloatLayerKind>;
using FloatTextMLP = FloatLayerKind::MLP;
using FloatTextModel = TextModel<FloatLayerKind>;

extern template class TextAttention<QuantizedLayerKind>;
extern template class TextAttention<FloatLayerKind>;
extern template class TextDecoderLayer<QuantizedLayerKind>;
extern template class TextDecoderLayer<FloatLayerKind>;
extern template class TextModel<QuantizedLayerKind>;
extern template class TextModel<FloatLayerKind>;

}  // namespace qwen3_asr
