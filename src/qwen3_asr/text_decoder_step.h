// One position of one sequence through the quantized decoder's layers, with every layer's
// work done by one team of threads (tensor/parallel.h) instead of a parallel call per
// operation. A decoding step reads ~350 MB of weights in ~7 ms over 28 layers of 4
// products each; started one by one, each product loses microseconds while its threads
// start, code their input and hand back, and the cores do not read memory meanwhile. In
// the team the threads share each product's row tiles and the attention's heads, meet at
// barriers, and leave the short steps between them (norms, rotation, cache append) to
// thread 0. A thread that reaches a barrier early asks for the start of its share of the
// next product meanwhile.
//
// Computes exactly what the layers' own calls compute, with the same operations and
// kernels, so results are equal bit for bit.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "model_common/layers.h"
#include "qwen3_asr/kv_cache.h"
#include "qwen3_asr/text_decoder.h"
#include "tensor/array.h"

namespace qwen3_asr {

// (residual + mlp, its norm), or (residual, its norm) without mlp: how the decoder joins a
// layer's output parts and the next norm.
std::pair<tensor::Array, tensor::Array> addAndNorm(const tensor::Array& residual,
                                                   const std::optional<tensor::Array>& mlp,
                                                   const model_common::RMSNorm& norm);

// The decoder's layers and final norm on one position h [1, 1, hiddenSize] with no mask:
// (the final norm's output, the cache extended by the position), as TextModel computes
// them; nothing when the step cannot take this input (the layers' matrices are not tiled
// alike or have biases, the cache is not kept in bfloat16, or the heads do not group as the
// shared attention needs), and the caller takes the layers one by one. `cache` holds one
// entry per layer or is empty.
std::optional<std::pair<tensor::Array, KVCache>> teamDecoderStep(
    const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers,
    const model_common::RMSNorm& finalNorm, const tensor::Array& h, const KVCache& cache);

}  // namespace qwen3_asr
