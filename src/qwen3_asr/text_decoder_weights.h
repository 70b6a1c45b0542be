// Filling a text decoder from checkpoint tensors named as below "model." ("embed_tokens",
// "norm", "layers.i.self_attn.q_proj", ...). Tensors that are absent leave their
// parameters as they are; shapes are not checked here.
#pragma once

#include "model_common/module.h"
#include "qwen3_asr/text_decoder.h"

namespace qwen3_asr::WeightLoader {

// Applies the tensors of `weights` (names without the "model." prefix) to the decoder's
// embedding, final norm and every layer's projections and norms.
void applyTextDecoderWeights(QuantizedTextModel& model, const model_common::WeightMap& weights);
void applyTextDecoderWeights(FloatTextModel& model, const model_common::WeightMap& weights);

}  // namespace qwen3_asr::WeightLoader
