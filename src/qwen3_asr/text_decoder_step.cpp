#include "qwen3_asr/text_decoder_step.h"

#include <deque>

#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"
#include "tensor/quantized.h"

namespace qwen3_asr {
namespace {

using tensor::Array;
using tensor::QuantizedMatrix;

using Matrices = std::vector<const QuantizedMatrix*>;

// The matrices of bias-free quantized layers, when one team can share their products.
std::optional<Matrices> sharedMatrices(const std::vector<const model_common::LinearLayer*>& ls) {
  Matrices matrices = model_common::quantizedMatrices(ls);
  if (matrices.size() != ls.size() || !QuantizedMatrix::tiled_alike(matrices)) return {};
  for (const model_common::LinearLayer* layer : ls) {
    if (static_cast<const model_common::QuantizedLinear*>(layer)->bias()) return {};
  }
  return matrices;
}

// What the step reads of one layer.
struct LayerWeights {
  Matrices qkv, o, gateUp, down;
  const QuantizedTextDecoderLayer* layer;
};

std::optional<LayerWeights> layerWeights(const QuantizedTextDecoderLayer& layer) {
  const QuantizedTextAttention& a = layer.selfAttn();
  const QuantizedTextMLP& m = layer.mlp();
  auto qkv = sharedMatrices({&a.qProj(), &a.kProj(), &a.vProj()});
  auto o = sharedMatrices({&a.oProj()});
  auto gateUp = sharedMatrices({&m.gateProj(), &m.upProj()});
  auto down = sharedMatrices({&m.downProj()});
  if (!qkv || !o || !gateUp || !down) return {};
  return LayerWeights{std::move(*qkv), std::move(*o), std::move(*gateUp), std::move(*down),
                      &layer};
}

// Outputs of one product pass: [1, 1, rows] in `dtype` per matrix.
std::vector<Array> outputsFor(const Matrices& matrices, tensor::Dtype dtype) {
  std::vector<Array> out;
  for (const QuantizedMatrix* m : matrices) out.emplace_back(tensor::Shape{1, 1, m->rows()}, dtype);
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
  for (const LayerCache& entry : cache) {
    if (entry.length() > 0 &&
        (entry.batch() != 1 || entry.keyBuffer().dtype() != tensor::bfloat16 ||
         entry.valueBuffer().dtype() != tensor::bfloat16)) {
      return {};
    }
  }
  std::vector<LayerWeights> weights;
  for (const auto& layer : layers) {
    std::optional<LayerWeights> w = layerWeights(*layer);
    if (!w) return {};
    weights.push_back(std::move(*w));
  }

  // The pieces the threads share: per layer the q/k/v products, the attention's key/value
  // heads, o, gate/up and down. Made before the team starts; a deque keeps them in place.
  const int64_t offset = cache.empty() ? 0 : cache[0].length();
  std::deque<tensor::SharedLoop> loops;
  const auto addProducts = [&](const Matrices& m) {
    loops.emplace_back(QuantizedMatrix::row_tiles(m), QuantizedMatrix::kRowsPerTile * m[0]->cols());
  };
  for (const LayerWeights& w : weights) {
    addProducts(w.qkv);
    loops.emplace_back(kvHeads, 2 * headDim * (heads / kvHeads) * (offset + 1));
    addProducts(w.o);
    addProducts(w.gateUp);
    addProducts(w.down);
  }
  // Outputs the threads write together, reused by every layer.
  const tensor::Dtype dtype = h.dtype();
  std::vector<Array> qkvOut = outputsFor(weights[0].qkv, dtype);
  std::vector<Array> oOut = outputsFor(weights[0].o, dtype);
  std::vector<Array> gateUpOut = outputsFor(weights[0].gateUp, dtype);
  std::vector<Array> downOut = outputsFor(weights[0].down, dtype);
  Array attended({1, heads, 1, headDim}, dtype);
  // The heads side by side, as the o projection reads them.
  const Array merged = tensor::reshape(attended, {1, 1, heads * headDim});

  // Written by thread 0 between barriers, read by all after them.
  Array residual = h, normed, queries, mlpInput, activated;
  std::optional<Array> mlp;
  KVCache next(layers.size());
  tensor::run_team([&](tensor::Team& team) {
    const bool lead = team.thread() == 0;
    auto loop = loops.begin();
    const auto share = [&] { return (loop++)->ranges(team); };
    for (size_t i = 0; i < weights.size(); ++i) {
      const QuantizedTextDecoderLayer& layer = *weights[i].layer;
      const QuantizedTextAttention& attention = layer.selfAttn();
      if (lead) std::tie(residual, normed) = addAndNorm(residual, mlp, layer.inputLayerNorm());
      team.barrier();
      tensor::Ranges qkvTiles = share();
      QuantizedMatrix::matmul_part(normed, weights[i].qkv, qkvOut, qkvTiles);
      team.barrier();
      if (lead) {
        const auto rotated = [&](const Array& projected, const model_common::RMSNorm& norm,
                                 int64_t count) {
          return tensor::fast::rms_norm_rope(tensor::reshape(projected, {1, 1, count, headDim}),
                                             norm.weight(), norm.eps(),
                                             static_cast<int>(headDim), false,
                                             attention.ropeTheta(), 1.0f, offset);
        };
        queries = rotated(qkvOut[0], attention.qNorm(), heads);
        const Array values = tensor::swapaxes(tensor::reshape(qkvOut[2], {1, 1, kvHeads, headDim}), 1, 2);
        next[i] = (cache.empty() ? LayerCache() : cache[i])
                      .appended(rotated(qkvOut[1], attention.kNorm(), kvHeads), values);
      }
      team.barrier();
      tensor::Ranges kvHeadShare = share();
      tensor::fast::attention_part(queries, next[i].keyBuffer(), next[i].valueBuffer(),
                                   next[i].length(), attention.scale, attended, kvHeadShare);
      team.barrier();
      tensor::Ranges oTiles = share();
      QuantizedMatrix::matmul_part(merged, weights[i].o, oOut, oTiles);
      team.barrier();
      if (lead) {
        std::tie(residual, mlpInput) =
            tensor::fast::add_rms_norm(residual, oOut[0], layer.postAttentionLayerNorm().weight(),
                                       layer.postAttentionLayerNorm().eps());
      }
      team.barrier();
      tensor::Ranges gateUpTiles = share();
      QuantizedMatrix::matmul_part(mlpInput, weights[i].gateUp, gateUpOut, gateUpTiles);
      team.barrier();
      if (lead) activated = tensor::fast::silu_multiply(gateUpOut[0], gateUpOut[1]);
      team.barrier();
      tensor::Ranges downTiles = share();
      QuantizedMatrix::matmul_part(activated, weights[i].down, downOut, downTiles);
      team.barrier();
      if (lead) mlp = downOut[0];
    }
  });
  return std::pair{addAndNorm(residual, mlp, finalNorm).second, std::move(next)};
}

}  // namespace qwen3_asr
