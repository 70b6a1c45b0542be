#include "qwen3_asr/text_decoder_step.h"

#include <algorithm>
#include <memory>
#include <span>

#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"
#include "tensor/quantized.h"

namespace qwen3_asr {
namespace {

using tensor::Array;
using tensor::QuantizedMatrix;

using Matrices = std::vector<const QuantizedMatrix*>;

// The matrix of a bias-free quantized layer, or null.
const QuantizedMatrix* biasFreeMatrix(const model_common::LinearLayer& layer) {
  const auto* quantized = dynamic_cast<const model_common::QuantizedLinear*>(&layer);
  if (!quantized || quantized->bias() || !quantized->quantizedWeights().matrix()) return nullptr;
  return &*quantized->quantizedWeights().matrix();
}

// What the step reads of one layer.
struct LayerWeights {
  Matrices qkv, o, gateUp, down;
  const QuantizedTextDecoderLayer* layer;
};

// The layer's matrices, when each pass's can be shared by one team.
std::optional<LayerWeights> layerWeights(const QuantizedTextDecoderLayer& layer) {
  const QuantizedTextAttention& a = layer.selfAttn();
  const QuantizedTextMLP& m = layer.mlp();
  LayerWeights w{{biasFreeMatrix(a.qProj()), biasFreeMatrix(a.kProj()), biasFreeMatrix(a.vProj())},
                 {biasFreeMatrix(a.oProj())},
                 {biasFreeMatrix(m.gateProj()), biasFreeMatrix(m.upProj())},
                 {biasFreeMatrix(m.downProj())},
                 &layer};
  for (const Matrices* pass : {&w.qkv, &w.o, &w.gateUp, &w.down}) {
    if (std::find(pass->begin(), pass->end(), nullptr) != pass->end() ||
        !QuantizedMatrix::tiled_alike(*pass)) {
      return {};
    }
  }
  return w;
}

// How much of its share of a layer's next product a thread asks for while it waits at the
// barriers before it (two threads, small model, steps alternated: 1-2% faster at 4, 5 and 8
// bits with 256 or 512 KiB, which the private caches hold beside what the step reads
// between).
constexpr size_t kReadAheadBytes = 256 << 10;

// Whether two passes multiply with matrices of the same shapes.
bool sameShapes(const Matrices& a, const Matrices& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](auto* x, auto* y) {
    return x->rows() == y->rows() && x->cols() == y->cols();
  });
}

// Outputs of one product pass: [1, 1, rows] in `dtype` per matrix.
std::vector<Array> outputsFor(const Matrices& matrices, tensor::Dtype dtype) {
  std::vector<Array> out;
  for (const QuantizedMatrix* m : matrices) {
    out.emplace_back(tensor::Shape{1, 1, m->rows()}, dtype);
  }
  return out;
}

}  // namespace

std::pair<Array, Array> addAndNorm(const Array& residual, const std::optional<Array>& mlp,
                                   const model_common::RMSNorm& norm) {
  if (!mlp) return {residual, norm(residual)};
  return tensor::fast::add_rms_norm(residual, *mlp, norm.weight(), norm.eps());
}

std::optional<std::pair<Array, KVCache>> teamDecoderStep(
    const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers,
    const model_common::RMSNorm& finalNorm, const Array& h, const KVCache& cache) {
  if (layers.empty() || h.ndim() != 3 || h.shape(0) != 1 || h.shape(1) != 1 ||
      LayerCache::storageDtype(h.dtype()) != tensor::bfloat16) {
    return {};
  }
  const QuantizedTextAttention& first = layers[0]->selfAttn();
  const int64_t heads = first.numHeads, kvHeads = first.numKVHeads, headDim = first.headDim;
  if (!tensor::fast::attention_part_supported(heads, kvHeads, tensor::bfloat16)) return {};
  // Every layer's keys rotate at the same position, the length of the cache.
  const int64_t offset = cache.empty() ? 0 : cache[0].length();
  for (const LayerCache& entry : cache) {
    if (entry.length() != offset ||
        (offset > 0 && (entry.batch() != 1 || entry.keyBuffer().dtype() != tensor::bfloat16 ||
                        entry.valueBuffer().dtype() != tensor::bfloat16))) {
      return {};
    }
  }
  // The layers share their loops and outputs, so they must have the same shapes.
  std::vector<LayerWeights> weights;
  for (const auto& layer : layers) {
    std::optional<LayerWeights> w = layerWeights(*layer);
    if (!w ||
        (!weights.empty() &&
         !(sameShapes(w->qkv, weights[0].qkv) && sameShapes(w->o, weights[0].o) &&
           sameShapes(w->gateUp, weights[0].gateUp) && sameShapes(w->down, weights[0].down)))) {
      return {};
    }
    weights.push_back(std::move(*w));
  }

  // The pieces the threads share, in the order of a layer's steps: the q/k/v products, the
  // heads' norms and rotations (by key/value head: its key and the query heads that share
  // it), the attention's key/value heads, o, gate/up, the gated activation and down. Every
  // layer has the same shapes: thread 0 deals the loops again before each layer.
  const int64_t inner = weights[0].down[0]->cols();
  const auto productLoop = [](const Matrices& m) {
    return std::make_unique<tensor::SharedLoop>(QuantizedMatrix::row_tiles(m),
                                                QuantizedMatrix::kRowsPerTile * m[0]->cols());
  };
  std::unique_ptr<tensor::SharedLoop> loops[] = {
      productLoop(weights[0].qkv),
      std::make_unique<tensor::SharedLoop>(kvHeads, 4 * headDim * (heads / kvHeads + 1)),
      std::make_unique<tensor::SharedLoop>(kvHeads, 2 * headDim * (heads / kvHeads) * (offset + 1)),
      productLoop(weights[0].o),
      productLoop(weights[0].gateUp),
      std::make_unique<tensor::SharedLoop>(inner, 4),
      productLoop(weights[0].down)};
  const tensor::SharedLoop &qkvLoop = *loops[0], &oLoop = *loops[3], &gateUpLoop = *loops[4],
                           &downLoop = *loops[6];
  // What the threads write together, reused by every layer, and views of it.
  const tensor::Dtype dtype = h.dtype();
  std::vector<Array> qkvOut = outputsFor(weights[0].qkv, dtype);
  std::vector<Array> oOut = outputsFor(weights[0].o, dtype);
  std::vector<Array> gateUpOut = outputsFor(weights[0].gateUp, dtype);
  std::vector<Array> downOut = outputsFor(weights[0].down, dtype);
  const Array projectedQueries = tensor::reshape(qkvOut[0], {1, 1, heads, headDim});
  const Array projectedKeys = tensor::reshape(qkvOut[1], {1, 1, kvHeads, headDim});
  const Array newValues = tensor::reshape(qkvOut[2], {1, kvHeads, 1, headDim});
  Array queries({1, heads, 1, headDim}, dtype), newKeys({1, kvHeads, 1, headDim}, dtype);
  Array attended({1, heads, 1, headDim}, dtype), activated({1, 1, inner}, dtype);
  const Array merged = tensor::reshape(attended, {1, 1, heads * headDim});

  // Written by thread 0 between barriers, read by all after them. The first layer makes
  // the residual stream and its norms; the later ones write them in place.
  Array residual = h, normed, mlpInput;
  // Every layer's entry, made before the team starts, with room for the new position.
  const LayerCache none;
  KVCache next;
  for (size_t i = 0; i < layers.size(); ++i) {
    next.push_back((cache.empty() ? none : cache[i]).reserved(1, kvHeads, 1, headDim, dtype));
  }
  tensor::run_team([&](tensor::Team& team) {
    const bool lead = team.thread() == 0;
    // This thread's pieces of the layer's next shared loop.
    size_t loop = 0;
    const auto share = [&] { return loops[loop++]->ranges(team); };
    const auto forEachPiece = [&](auto&& body) {
      tensor::Ranges ranges = share();
      int64_t begin, end;
      while (ranges.next(begin, end)) body(begin, end);
    };
    const auto products = [&](const Array& x, const Matrices& matrices, std::vector<Array>& out) {
      tensor::Ranges tiles = share();
      QuantizedMatrix::matmul_part(x, matrices, out, tiles);
    };
    // The start of this thread's share of the next product, asked for at the barriers
    // before it.
    tensor::ReadAhead ahead;
    const auto readAhead = [&](const Matrices& matrices, const tensor::SharedLoop& loop) {
      const std::span<const uint8_t> bytes =
          QuantizedMatrix::tile_bytes_from(matrices, loop.share_start(team));
      ahead = {bytes.data(), bytes.data() + std::min(bytes.size(), kReadAheadBytes)};
    };
    const auto barrier = [&] { team.barrier(ahead); };
    readAhead(weights[0].qkv, qkvLoop);
    for (size_t i = 0; i < weights.size(); ++i) {
      const QuantizedTextDecoderLayer& layer = *weights[i].layer;
      const QuantizedTextAttention& attention = layer.selfAttn();
      loop = 0;
      if (lead) {
        if (i > 0) {
          for (auto& l : loops) l->reset();
        }
        const model_common::RMSNorm& norm = layer.inputLayerNorm();
        if (i == 0) {
          normed = norm(residual);
        } else {
          tensor::fast::add_rms_norm_into(residual, downOut[0], norm.weight(), norm.eps(), residual,
                                          normed);
        }
      }
      barrier();
      products(normed, weights[i].qkv, qkvOut);
      readAhead(weights[i].o, oLoop);
      barrier();
      forEachPiece([&](int64_t begin, int64_t end) {
        const auto rotate = [&](const Array& x, const model_common::RMSNorm& norm, int64_t first,
                                int64_t last, Array& out) {
          tensor::fast::rms_norm_rope_into(x, norm.weight(), norm.eps(), static_cast<int>(headDim),
                                           false, attention.ropeTheta(), 1.0f, offset, first, last,
                                           out, 0);
        };
        const int64_t group = heads / kvHeads;
        rotate(projectedQueries, attention.qNorm(), begin * group, end * group, queries);
        rotate(projectedKeys, attention.kNorm(), begin, end, newKeys);
        next[i].writeNewest(newKeys, newValues, begin, end);
      });
      barrier();
      tensor::Ranges headGroups = share();
      tensor::fast::attention_part(queries, next[i].keyBuffer(), next[i].valueBuffer(),
                                   next[i].length(), attention.scale, attended, headGroups);
      barrier();
      products(merged, weights[i].o, oOut);
      readAhead(weights[i].gateUp, gateUpLoop);
      barrier();
      if (lead) {
        const model_common::RMSNorm& norm = layer.postAttentionLayerNorm();
        if (i == 0) {
          std::tie(residual, mlpInput) =
              tensor::fast::add_rms_norm(residual, oOut[0], norm.weight(), norm.eps());
        } else {
          tensor::fast::add_rms_norm_into(residual, oOut[0], norm.weight(), norm.eps(), residual,
                                          mlpInput);
        }
      }
      barrier();
      products(mlpInput, weights[i].gateUp, gateUpOut);
      readAhead(weights[i].down, downLoop);
      barrier();
      forEachPiece([&](int64_t begin, int64_t end) {
        tensor::fast::silu_multiply_into(gateUpOut[0], gateUpOut[1], begin, end, activated);
      });
      barrier();
      products(activated, weights[i].down, downOut);
      if (i + 1 < weights.size()) {
        readAhead(weights[i + 1].qkv, qkvLoop);
      } else {
        ahead = {};
      }
      barrier();
    }
  });
  return std::pair{addAndNorm(residual, downOut[0], finalNorm).second, std::move(next)};
}

}  // namespace qwen3_asr
