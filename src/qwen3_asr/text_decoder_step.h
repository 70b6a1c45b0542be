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

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model_common/layers.h"
#include "qwen3_asr/kv_cache.h"
#include "qwen3_asr/text_decoder.h"
#include "tensor/array.h"
#include "tensor/parallel.h"
#include "tensor/shared_products.h"

namespace qwen3_asr {

// (residual + mlp, its norm), or (residual, its norm) without mlp: how the decoder joins a
// layer's output parts and the next norm.
std::pair<tensor::Array, tensor::Array> addAndNorm(const tensor::Array& residual,
                                                   const std::optional<tensor::Array>& mlp,
                                                   const model_common::RMSNorm& norm);

// The team step of one decoder's layers, laid out once: each layer's product passes, the
// loops the threads share and the arrays they write, reused by every step. Made after the
// weights are in place; valid while no quantized matrix changes (current()). Not
// thread-safe: one step at a time.
class DecoderStepPlan {
 public:
  // The plan for `layers` and `finalNorm`, which must outlive it, or, when the layers cannot
  // take the team step, an empty plan that says why (reason()).
  DecoderStepPlan(const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers,
                  const model_common::RMSNorm& finalNorm);
  DecoderStepPlan(const DecoderStepPlan&) = delete;
  DecoderStepPlan& operator=(const DecoderStepPlan&) = delete;

  // Why the layers cannot take the team step (their matrices are not tiled alike or have
  // biases, their heads do not group as the shared attention needs, their shapes differ);
  // empty when they can.
  const std::string& reason() const { return reason_; }

  // Whether the matrices the plan was made from are still in place, unchanged.
  bool current() const { return madeAt_ == tensor::QuantizedMatrix::changes(); }

  // The layers and final norm on one position h [1, 1, hiddenSize] with no mask: (the final
  // norm's output, the cache extended by the position), as TextModel computes them; nothing
  // when the plan is empty or this input cannot take the step (h is not bfloat16, or the
  // cache's entries differ in length or are not kept in bfloat16 for one sequence), and
  // the caller takes the layers one by one. `cache` holds one entry per layer or is empty.
  // REQUIRES: current().
  std::optional<std::pair<tensor::Array, KVCache>> step(const tensor::Array& h,
                                                        const KVCache& cache);

 private:
  // A layer's four product passes, in the order of its steps: the matrices of q/k/v, o,
  // gate/up and down.
  using Passes = std::array<std::vector<const tensor::QuantizedMatrix*>, 4>;
  // What one layer's step reads: the layer and its passes.
  struct Layer {
    Layer(const QuantizedTextDecoderLayer& decoderLayer, Passes passes);
    const QuantizedTextDecoderLayer* layer;
    tensor::SharedProducts qkv, o, gateUp, down;
  };
  // The arrays the threads write together, the same for every layer, and views of them.
  struct Outputs {
    std::vector<tensor::Array> qkv, o, gateUp, down;
    tensor::Array projectedQueries, projectedKeys, newValues;  // views of qkv
    tensor::Array queries, newKeys, attended, activated;
    tensor::Array merged;  // a view of attended
    // The residual stream and the MLP's input, written by thread 0 from layer 0's
    // attention on.
    tensor::Array residual, mlpInput;
  };

  // The plan of layers that can take the team step: their passes, the loops, the outputs.
  void lay(const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers);
  // outputs_, shaped by the first layer's passes.
  void layOutputs();
  // The team's work on h and the cache `next` (reserved with room for the position at
  // `offset`): leaves the last layer's output parts in outputs_.residual and
  // outputs_.down[0].
  void runTeam(const tensor::Array& h, KVCache& next, int64_t offset);

  const model_common::RMSNorm* finalNorm_;
  uint64_t madeAt_;
  std::string reason_;
  std::deque<Layer> layers_;  // in place: a SharedProducts does not move
  int64_t heads_ = 0, kvHeads_ = 0, headDim_ = 0;
  // The loops of the steps between the products (each key/value head's norms, rotations
  // and cache append; the gated activation), dealt again before each layer.
  std::optional<tensor::SharedLoop> headsLoop_, activationLoop_;
  Outputs outputs_;
};

}  // namespace qwen3_asr
