/*
 * Builds the text decoder and runs its calls, with one set of template bodies serving a quantized
 * and a float kind of layer. A model call embeds ids if it got no embeddings, picks a mask, then
 * takes one of two paths: a shared step for a single unmasked position in the quantized twin, or a
 * loop over the layers. In the loop each layer hands on its output as two unsummed parts, which
 * the next norm adds. Each call returns a new cache beside the hidden states, and the caller
 * passes that cache to the following call.
 */
#include "qwen3_asr/text_decoder.h"

#include <cmath>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "model_common/contract.h"
#include "qwen3_asr/text_decoder_step.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace qwen3_asr {

using model_common::SDPA::MaskMode;
using tensor::Array;

namespace {

// `plan`, made for the layers when missing or no longer current; the first time the layers
// cannot take the team step, one line on standard error says why.
DecoderStepPlan& currentStepPlan(
    std::unique_ptr<DecoderStepPlan>& plan, bool& refusalTold,
    const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers,
    const model_common::RMSNorm& finalNorm) {
  // A refused plan is kept too, so the layers are not examined again at each step while it stays
  // current; its step then returns nothing.
  if (plan && plan->current()) return *plan;
  plan = std::make_unique<DecoderStepPlan>(layers, finalNorm);
  // The exchange runs only when there is a reason, so a usable plan leaves the flag alone and a
  // later refusal is still told.
  if (!plan->reason().empty() && !std::exchange(refusalTold, true)) {
    std::fprintf(stderr, "decoder steps run layer by layer: %s\n", plan->reason().c_str());
  }
  return *plan;
}

}  // namespace

std::unique_ptr<model_common::LinearLayer> QuantizedLayerKind::linear(
    int64_t in, int64_t out, const TextDecoderConfig& config) {
  // Without a bias, because the team step takes only bias-free quantized matrices.
  return model_common::preQuantized(in, out, false, config.groupSize, config.bits);
}

std::unique_ptr<QuantizedLayerKind::Embedding> QuantizedLayerKind::embedding(
    const TextDecoderConfig& config) {
  return std::make_unique<Embedding>(config.vocabSize, config.hiddenSize, config.groupSize,
                                     config.bits);
}

std::unique_ptr<QuantizedLayerKind::MLP> QuantizedLayerKind::mlp(const TextDecoderConfig& config) {
  return std::make_unique<MLP>(config.hiddenSize, config.intermediateSize, config.groupSize,
                               config.bits);
}

std::unique_ptr<model_common::LinearLayer> FloatLayerKind::linear(int64_t in, int64_t out,
                                                                  const TextDecoderConfig&) {
  return std::make_unique<model_common::Linear>(in, out, false);
}

std::unique_ptr<FloatLayerKind::Embedding> FloatLayerKind::embedding(
    const TextDecoderConfig& config) {
  return std::make_unique<Embedding>(config.vocabSize, config.hiddenSize);
}

std::unique_ptr<FloatLayerKind::MLP> FloatLayerKind::mlp(const TextDecoderConfig& config) {
  return std::make_unique<MLP>(config.hiddenSize, config.intermediateSize);
}

// The projections' inner width is heads times headDim, which need not equal hiddenSize: with
// hiddenSize 1024, 16 heads and headDim 128, queries are 2048 wide and oProj_ brings them back to
// 1024. The query and key norms span one head, hence headDim.
template <class Kind>
TextAttention<Kind>::TextAttention(const TextDecoderConfig& c)
    : numHeads(c.numHeads),
      numKVHeads(c.numKVHeads),
      headDim(c.headDim),
      scale(1.0f / std::sqrt(static_cast<float>(c.headDim))),
      qProj_(Kind::linear(c.hiddenSize, c.numHeads * c.headDim, c)),
      kProj_(Kind::linear(c.hiddenSize, c.numKVHeads * c.headDim, c)),
      vProj_(Kind::linear(c.hiddenSize, c.numKVHeads * c.headDim, c)),
      oProj_(Kind::linear(c.numHeads * c.headDim, c.hiddenSize, c)),
      qNorm_(c.headDim, c.rmsNormEps),
      kNorm_(c.headDim, c.rmsNormEps),
      ropeTheta_(c.ropeTheta) {
  // These names form the checkpoint paths that weight loading fills, so renaming one leaves its
  // parameters unmatched.
  registerModule("q_proj", qProj_.get());
  registerModule("k_proj", kProj_.get());
  registerModule("v_proj", vProj_.get());
  registerModule("o_proj", oProj_.get());
  registerModule("q_norm", &qNorm_);
  registerModule("k_norm", &kNorm_);
}

template <class Kind>
std::pair<Array, LayerCache> TextAttention<Kind>::operator()(const Array& x, const MaskMode& mask,
                                                             const LayerCache& cache) const {
  const int64_t batch = x.shape(0), length = x.shape(1);
  // Read before the new keys are appended: with 10 cached positions and 3 new ones, the new ones
  // rotate as positions 10, 11 and 12.
  const int64_t offset = cache.length();
  // [B, L, heads * headDim] -> [B, L, heads, headDim], normed per head (queries and keys),
  // -> [B, heads, L, headDim], rotated at the cache's offset (queries and keys).
  const std::vector<Array> qkv =
      model_common::applyLinears(x, {qProj_.get(), kProj_.get(), vProj_.get()});
  // Values come with a null norm and are neither normed nor rotated; they only get their heads
  // axis moved in front of the positions.
  const auto heads = [&](const Array& projected, const model_common::RMSNorm* norm, int64_t count) {
    const Array h = tensor::reshape(projected, {batch, length, count, headDim});
    if (!norm) return tensor::swapaxes(h, 1, 2);
    return tensor::fast::rms_norm_rope(h, norm->weight(), norm->eps(), static_cast<int>(headDim),
                                       false, ropeTheta_, 1.0f, offset);
  };
  const Array q = heads(qkv[0], &qNorm_, numHeads);
  const LayerCache extended =
      cache.appended(heads(qkv[1], &kNorm_, numKVHeads), heads(qkv[2], nullptr, numKVHeads));
  // An array mask leaves the mode empty and travels in mask.mask instead.
  const char* mode = mask.kind == MaskMode::Kind::causal ? "causal" : "";
  // The buffers can have room beyond the positions in use, so the length has to go along with
  // them.
  const Array attended = tensor::fast::scaled_dot_product_attention_prefix(
      q, extended.keyBuffer(), extended.valueBuffer(), extended.length(), scale, mode, mask.mask);
  return {(*oProj_)(model_common::SDPA::mergeHeads(attended)), extended};
}

template <class Kind>
TextDecoderLayer<Kind>::TextDecoderLayer(const TextDecoderConfig& c)
    : selfAttn_(c),
      mlp_(Kind::mlp(c)),
      inputLayerNorm_(c.hiddenSize, c.rmsNormEps),
      postAttentionLayerNorm_(c.hiddenSize, c.rmsNormEps) {
  registerModule("self_attn", &selfAttn_);
  registerModule("mlp", mlp_.get());
  registerModule("input_layernorm", &inputLayerNorm_);
  registerModule("post_attention_layernorm", &postAttentionLayerNorm_);
}

template <class Kind>
std::pair<Array, LayerCache> TextDecoderLayer<Kind>::operator()(const Array& x,
                                                                const MaskMode& mask,
                                                                const LayerCache& cache) const {
  Parts out = parts(x, inputLayerNorm_(x), mask, cache);
  return {tensor::add(out.residual, out.mlp), std::move(out.cache)};
}

// The attention output is added to x and the sum normed in one pass: h is the plain sum, which
// becomes the residual, and mlpInput is its normed form.
template <class Kind>
auto TextDecoderLayer<Kind>::parts(const Array& x, const Array& normed, const MaskMode& mask,
                                   const LayerCache& cache) const -> Parts {
  auto [attended, extended] = selfAttn_(normed, mask, cache);
  auto [h, mlpInput] = tensor::fast::add_rms_norm(x, attended, postAttentionLayerNorm_.weight(),
                                                  postAttentionLayerNorm_.eps());
  return {std::move(h), (*mlp_)(mlpInput), std::move(extended)};
}

// config is declared before the layers and so initialised first, which makes an unsupported
// configuration throw before any layer is built.
template <class Kind>
TextModel<Kind>::TextModel(const TextDecoderConfig& c)
    : config(checkSupportedByDecoder(c)),
      embedTokens_(Kind::embedding(c)),
      norm_(c.hiddenSize, c.rmsNormEps) {
  registerModule("embed_tokens", embedTokens_.get());
  for (int64_t i = 0; i < c.numLayers; ++i) {
    layers_.push_back(std::make_unique<TextDecoderLayer<Kind>>(c));
  }
  registerModules("layers", layers_);
  registerModule("norm", &norm_);
}

// Defined here, where DecoderStepPlan is a complete type; the header only declares it, and the
// unique_ptr needs the full type to destroy it.
template <class Kind>
TextModel<Kind>::~TextModel() = default;

template <class Kind>
std::pair<Array, KVCache> TextModel<Kind>::operator()(
    const std::optional<Array>& inputIds, const std::optional<Array>& inputsEmbeds,
    const std::optional<Array>& attentionMask, const std::optional<KVCache>& cache,
    const std::function<void()>& beforeEachLayer) const {
  if (!inputsEmbeds && !inputIds) {
    model_common::stopOnContractViolation("Either inputIds or inputsEmbeds must be provided");
  }
  // The layer loop indexes the cache by layer, so a shorter one would be read past its end.
  if (cache && cache->size() < layers_.size()) {
    model_common::stopOnContractViolation(
        "The key/value cache must hold one entry per decoder layer (" +
        std::to_string(layers_.size()) + "), not " + std::to_string(cache->size()));
  }
  Array h = inputsEmbeds ? *inputsEmbeds : (*embedTokens_)(*inputIds);
  // The causal rule of an L-position call (query r sees keys up to the cache's length + r)
  // is the attention kernel's causal mode; a single position sees every key.
  MaskMode mask = h.shape(1) > 1 ? MaskMode::causal() : MaskMode::none();
  // The given mask replaces the causal rule rather than adding to it, so a caller who wants
  // causality must put it in the mask.
  if (attentionMask) mask = MaskMode::array(*attentionMask);
  // Resolved at compile time, since the plan accepts only quantized layers and the float twin
  // would not compile with this call.
  if constexpr (std::is_same_v<Kind, QuantizedLayerKind>) {
    // One position of one sequence: each layer's work in one team of threads.
    if (!attentionMask && h.ndim() == 3 && h.shape(1) == 1) {
      const KVCache none;
      // An empty result, as for a batch of two or hidden states that are not bfloat16, falls
      // through to the layer loop. beforeEachLayer is not called on this path.
      if (auto out = currentStepPlan(stepPlan_, stepPlanRefusalTold_, layers_, norm_)
                         .step(h, cache ? *cache : none)) {
        return std::move(*out);
      }
    }
  }
  KVCache next;
  next.reserve(layers_.size());
  // Each layer's output stays in two parts, which the next norm adds as it normalises.
  std::optional<Array> mlp;
  // With two layers, the first has no mlp yet and norms h alone; the second norms the first's
  // residual + mlp; the final norm adds the second's parts.
  for (size_t i = 0; i < layers_.size(); ++i) {
    // An exception from here drops the partly filled next, and the caller still holds the cache it
    // passed in.
    if (beforeEachLayer) beforeEachLayer();
    const TextDecoderLayer<Kind>& layer = *layers_[i];
    const auto [x, normed] = addAndNorm(h, mlp, layer.inputLayerNorm());
    auto out = layer.parts(x, normed, mask, cache ? (*cache)[i] : LayerCache());
    h = std::move(out.residual);
    mlp = std::move(out.mlp);
    next.push_back(std::move(out.cache));
  }
  // Only the normed half of the pair is returned; the unnormed sum is not needed after the last
  // layer.
  return {addAndNorm(h, mlp, norm_).second, std::move(next)};
}

template <class Kind>
Array TextModel<Kind>::embeddings(const Array& ids) const {
  return (*embedTokens_)(ids);
}

template <class Kind>
double TextModel<Kind>::stepReadBytes(int64_t cachedPositions) const {
  // Embeds one token only to learn the dtype of the hidden states.
  const Array probe = embeddings(tensor::array(std::vector<int32_t>{0}, {1, 1}, tensor::int32));
  const auto element =
      static_cast<int64_t>(tensor::size_of(LayerCache::storageDtype(probe.dtype())));
  // The factor 2 counts keys and values: 28 layers, 8 key/value heads, headDim 128, 1000 positions
  // and 2-byte elements give 114,688,000 bytes.
  const double cache = 2.0 * static_cast<double>(config.numLayers * config.numKVHeads *
                                                 config.headDim * cachedPositions * element);
  return static_cast<double>(parameterMemoryBytes()) + cache;
}

// Shares the path of the model call, so a single unmasked position may take the team step here
// too; no beforeEachLayer is passed, so a long call cannot be stopped between layers.
template <class Kind>
std::pair<Array, KVCache> TextModel<Kind>::decode(const Array& inputsEmbeds,
                                                  const std::optional<Array>& attentionMask,
                                                  const std::optional<KVCache>& cache) const {
  return (*this)(std::nullopt, inputsEmbeds, attentionMask, cache);
}

// The header declares these instantiations extern and the template bodies live here, so another
// layer kind needs its own lines in both places.
template class TextAttention<QuantizedLayerKind>;
template class TextAttention<FloatLayerKind>;
template class TextDecoderLayer<QuantizedLayerKind>;
template class TextDecoderLayer<FloatLayerKind>;
template class TextModel<QuantizedLayerKind>;
template class TextModel<FloatLayerKind>;

}  // namespace qwen3_asr
