/*
 * Fills a text decoder's parameters in one walk over the model: embedding, final norm, then each
 * layer's attention, norms and MLP. Both public overloads run the same template, and the decoder
 * kinds part only where the embedding's type selects an applyEmbedding overload.
 */
#include "qwen3_asr/text_decoder_weights.h"

#include <string>

#include "model_common/weight_appliers.h"

namespace qwen3_asr::WeightLoader {
namespace {

namespace loader = model_common::CommonWeightLoader;

// Both overloads must stay above applyDecoder: their arguments' types belong to model_common, so
// argument-dependent lookup from the template would not find them here.
void applyEmbedding(model_common::PreQuantizedEmbedding& e, const model_common::WeightMap& m) {
  loader::applyQuantizedEmbeddingWeights(e, "embed_tokens", m);
}

void applyEmbedding(model_common::Embedding& e, const model_common::WeightMap& m) {
  loader::applyEmbeddingWeights(e, "embed_tokens", m);
}

template <class Kind>
void applyDecoder(TextModel<Kind>& model, const model_common::WeightMap& m) {
  applyEmbedding(model.embedTokens(), m);
  loader::applyRMSNormWeights(model.norm(), "norm", m);
  // The model's layer count sets the range, not the map, so tensors for layers past it are never
  // asked for.
  for (size_t i = 0; i < model.layers().size(); ++i) {
    auto& layer = *model.layers()[i];
    // For i = 3 the query projection's name is "layers.3.self_attn.q_proj".
    const std::string p = "layers." + std::to_string(i);
    auto& attention = layer.selfAttn();
    loader::applyQuantizedLinearWeights(attention.qProj(), p + ".self_attn.q_proj", m);
    loader::applyQuantizedLinearWeights(attention.kProj(), p + ".self_attn.k_proj", m);
    loader::applyQuantizedLinearWeights(attention.vProj(), p + ".self_attn.v_proj", m);
    loader::applyQuantizedLinearWeights(attention.oProj(), p + ".self_attn.o_proj", m);
    loader::applyRMSNormWeights(attention.qNorm(), p + ".self_attn.q_norm", m);
    loader::applyRMSNormWeights(attention.kNorm(), p + ".self_attn.k_norm", m);
    loader::applyRMSNormWeights(layer.inputLayerNorm(), p + ".input_layernorm", m);
    loader::applyRMSNormWeights(layer.postAttentionLayerNorm(), p + ".post_attention_layernorm", m);
    loader::applyQuantizedLinearWeights(layer.mlp().gateProj(), p + ".mlp.gate_proj", m);
    loader::applyQuantizedLinearWeights(layer.mlp().upProj(), p + ".mlp.up_proj", m);
    loader::applyQuantizedLinearWeights(layer.mlp().downProj(), p + ".mlp.down_proj", m);
  }
}

}  // namespace

void applyTextDecoderWeights(QuantizedTextModel& model, const model_common::WeightMap& weights) {
  applyDecoder(model, weights);
}

// Another decoder kind would need its own overload here, and an applyEmbedding for its embedding
// type if that is new.
void applyTextDecoderWeights(FloatTextModel& model, const model_common::WeightMap& weights) {
  applyDecoder(model, weights);
}

}  // namespace qwen3_asr::WeightLoader
