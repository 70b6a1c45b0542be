#include "qwen3_asr/text_decoder_step.h"

#include <algorithm>
#include <memory>

#include "tensor/fast.h"
#include "tensor/ops.h"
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

// A layer's four product passes (DecoderStepPlan::Passes), null for a matrix that is not
// bias-free and quantized, and the passes' names.
std::array<Matrices, 4> passesOf(const QuantizedTextDecoderLayer& layer) {
  const QuantizedTextAttention& a = layer.selfAttn();
  const QuantizedTextMLP& m = layer.mlp();
  return {{{biasFreeMatrix(a.qProj()), biasFreeMatrix(a.kProj()), biasFreeMatrix(a.vProj())},
           {biasFreeMatrix(a.oProj())},
           {biasFreeMatrix(m.gateProj()), biasFreeMatrix(m.upProj())},
           {biasFreeMatrix(m.downProj())}}};
}
constexpr const char* kPassNames[] = {"q/k/v", "o", "gate/up", "down"};

// Whether two passes multiply with matrices of the same shapes.
bool sameShapes(const Matrices& a, const Matrices& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](auto* x, auto* y) {
    return x->rows() == y->rows() && x->cols() == y->cols();
  });
}

// Why `layers` cannot take the team step, or nothing. The layers share the plan's loops
// and outputs, so they must have the same shapes.
std::string reasonAgainst(const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers) {
  if (layers.empty()) return "there are no layers";
  const QuantizedTextAttention& first = layers[0]->selfAttn();
  if (!tensor::fast::attention_part_supported(first.numHeads, first.numKVHeads, tensor::bfloat16)) {
    return std::to_string(first.numHeads) + " query heads over " +
           std::to_string(first.numKVHeads) + " key/value heads do not group as the shared " +
           "attention needs";
  }
  const std::array<Matrices, 4> firstPasses = passesOf(*layers[0]);
  for (size_t i = 0; i < layers.size(); ++i) {
    const std::array<Matrices, 4> passes = passesOf(*layers[i]);
    for (size_t p = 0; p < passes.size(); ++p) {
      const Matrices& pass = passes[p];
      const std::string what = "layer " + std::to_string(i) + "'s " + kPassNames[p];
      if (std::find(pass.begin(), pass.end(), nullptr) != pass.end()) {
        return what + " projections are not bias-free quantized matrices";
      }
      if (!QuantizedMatrix::tiled_alike(pass)) return what + " matrices are not tiled alike";
      if (!sameShapes(pass, firstPasses[p])) {
        return what + " matrices differ in shape from layer 0's";
      }
    }
  }
  return {};
}

// Outputs of one product pass: [1, 1, rows] bfloat16 per matrix.
std::vector<Array> outputsFor(const tensor::SharedProducts& pass) {
  std::vector<Array> out;
  for (const QuantizedMatrix* m : pass.matrices()) {
    out.emplace_back(tensor::Shape{1, 1, m->rows()}, tensor::bfloat16);
  }
  return out;
}

// Whether h and cache can take the team step: one bfloat16 position of one sequence, and a
// cache whose entries all hold that sequence's positions so far in bfloat16.
bool takesStep(const Array& h, const KVCache& cache) {
  if (h.ndim() != 3 || h.shape(0) != 1 || h.shape(1) != 1 ||
      LayerCache::storageDtype(h.dtype()) != tensor::bfloat16) {
    return false;
  }
  // Every layer's keys rotate at the same position, the length of the cache.
  const int64_t offset = cache.empty() ? 0 : cache[0].length();
  return std::all_of(cache.begin(), cache.end(), [&](const LayerCache& entry) {
    return entry.length() == offset &&
           (offset == 0 || (entry.batch() == 1 && entry.keyBuffer().dtype() == tensor::bfloat16 &&
                            entry.valueBuffer().dtype() == tensor::bfloat16));
  });
}

// How much of its share of a layer's next product a thread asks for while it waits at the
// barriers before it (two threads, small model, steps alternated: 1-2% faster at 4, 5 and 8
// bits with 256 or 512 KiB, which the private caches hold beside what the step reads
// between).
constexpr size_t kReadAheadBytes = 256 << 10;

}  // namespace

std::pair<Array, Array> addAndNorm(const Array& residual, const std::optional<Array>& mlp,
                                   const model_common::RMSNorm& norm) {
  if (!mlp) return {residual, norm(residual)};
  return tensor::fast::add_rms_norm(residual, *mlp, norm.weight(), norm.eps());
}

DecoderStepPlan::DecoderStepPlan(
    const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers,
    const model_common::RMSNorm& finalNorm)
    : finalNorm_(&finalNorm), madeAt_(QuantizedMatrix::changes()), reason_(reasonAgainst(layers)) {
  if (reason_.empty()) lay(layers);
}

DecoderStepPlan::Layer::Layer(const QuantizedTextDecoderLayer& decoderLayer, Passes passes)
    : layer(&decoderLayer),
      qkv(std::move(passes[0])),
      o(std::move(passes[1])),
      gateUp(std::move(passes[2])),
      down(std::move(passes[3])) {}

void DecoderStepPlan::lay(const std::vector<std::unique_ptr<QuantizedTextDecoderLayer>>& layers) {
  for (const auto& layer : layers) layers_.emplace_back(*layer, passesOf(*layer));
  const QuantizedTextAttention& attention = layers[0]->selfAttn();
  heads_ = attention.numHeads;
  kvHeads_ = attention.numKVHeads;
  headDim_ = attention.headDim;
  headsLoop_.emplace(kvHeads_, 4 * headDim_ * (heads_ / kvHeads_ + 1));
  activationLoop_.emplace(layers_[0].down.matrices()[0]->cols(), 4);
  layOutputs();
}

void DecoderStepPlan::layOutputs() {
  const Layer& first = layers_[0];
  const int64_t inner = first.down.matrices()[0]->cols();
  Outputs& out = outputs_;
  out.qkv = outputsFor(first.qkv);
  out.o = outputsFor(first.o);
  out.gateUp = outputsFor(first.gateUp);
  out.down = outputsFor(first.down);
  out.projectedQueries = tensor::reshape(out.qkv[0], {1, 1, heads_, headDim_});
  out.projectedKeys = tensor::reshape(out.qkv[1], {1, 1, kvHeads_, headDim_});
  out.newValues = tensor::reshape(out.qkv[2], {1, kvHeads_, 1, headDim_});
  out.queries = Array({1, heads_, 1, headDim_}, tensor::bfloat16);
  out.newKeys = Array({1, kvHeads_, 1, headDim_}, tensor::bfloat16);
  out.attended = Array({1, heads_, 1, headDim_}, tensor::bfloat16);
  out.merged = tensor::reshape(out.attended, {1, 1, heads_ * headDim_});
  out.activated = Array({1, 1, inner}, tensor::bfloat16);
  out.residual = Array(out.down[0].shape(), tensor::bfloat16);
  out.mlpInput = Array(out.down[0].shape(), tensor::bfloat16);
}

std::optional<std::pair<Array, KVCache>> DecoderStepPlan::step(const Array& h,
                                                               const KVCache& cache) {
  if (layers_.empty() || !takesStep(h, cache)) return {};
  const int64_t offset = cache.empty() ? 0 : cache[0].length();
  // Every layer's entry, made before the team starts, with room for the new position.
  const LayerCache none;
  KVCache next;
  next.reserve(layers_.size());
  for (size_t i = 0; i < layers_.size(); ++i) {
    next.push_back(
        (cache.empty() ? none : cache[i]).reserved(1, kvHeads_, 1, headDim_, tensor::bfloat16));
  }
  runTeam(h, next, offset);
  return std::pair{addAndNorm(outputs_.residual, outputs_.down[0], *finalNorm_).second,
                   std::move(next)};
}

void DecoderStepPlan::runTeam(const Array& h, KVCache& next, int64_t offset) {
  // The attention's cost grows with the cache, so its loop is dealt for this step.
  const int64_t group = heads_ / kvHeads_;
  tensor::SharedLoop attentionLoop(kvHeads_, 2 * headDim_ * group * (offset + 1));
  Outputs& out = outputs_;
  // The first norm, made by thread 0; read by all after the first barrier.
  Array normed;
  tensor::run_team([&](tensor::Team& team) {
    const bool lead = team.thread() == 0;
    const auto forEachPiece = [&](tensor::SharedLoop& loop, auto&& body) {
      tensor::Ranges ranges = loop.ranges(team);
      int64_t begin, end;
      while (ranges.next(begin, end)) body(begin, end);
    };
    // The start of this thread's share of the next product, asked for at the barriers
    // before it.
    tensor::ReadAhead ahead = layers_[0].qkv.share_start(team, kReadAheadBytes);
    const auto barrier = [&] { team.barrier(ahead); };
    for (size_t i = 0; i < layers_.size(); ++i) {
      Layer& l = layers_[i];
      const QuantizedTextAttention& attention = l.layer->selfAttn();
      if (lead) {
        for (tensor::SharedProducts* pass : {&l.qkv, &l.o, &l.gateUp, &l.down}) pass->reset();
        for (tensor::SharedLoop* loop : {&*headsLoop_, &attentionLoop, &*activationLoop_}) {
          loop->reset();
        }
        const model_common::RMSNorm& norm = l.layer->inputLayerNorm();
        if (i == 0) {
          normed = norm(h);
        } else {
          tensor::fast::add_rms_norm_into(out.residual, out.down[0], norm.weight(), norm.eps(),
                                          out.residual, normed);
        }
      }
      barrier();
      l.qkv.compute_part(team, normed, out.qkv);
      ahead = l.o.share_start(team, kReadAheadBytes);
      barrier();
      // Each key/value head's key and the query heads that share it, normed and rotated;
      // the key and value go to the cache.
      forEachPiece(*headsLoop_, [&](int64_t begin, int64_t end) {
        const auto rotate = [&](const Array& x, const model_common::RMSNorm& norm, int64_t first,
                                int64_t last, Array& rotated) {
          tensor::fast::rms_norm_rope_into(x, norm.weight(), norm.eps(), static_cast<int>(headDim_),
                                           false, attention.ropeTheta(), 1.0f, offset, first, last,
                                           rotated, 0);
        };
        rotate(out.projectedQueries, attention.qNorm(), begin * group, end * group, out.queries);
        rotate(out.projectedKeys, attention.kNorm(), begin, end, out.newKeys);
        next[i].writeNewest(out.newKeys, out.newValues, begin, end);
      });
      barrier();
      tensor::Ranges headGroups = attentionLoop.ranges(team);
      tensor::fast::attention_part(out.queries, next[i].keyBuffer(), next[i].valueBuffer(),
                                   next[i].length(), attention.scale, out.attended, headGroups);
      barrier();
      l.o.compute_part(team, out.merged, out.o);
      ahead = l.gateUp.share_start(team, kReadAheadBytes);
      barrier();
      if (lead) {
        const model_common::RMSNorm& norm = l.layer->postAttentionLayerNorm();
        tensor::fast::add_rms_norm_into(i == 0 ? h : out.residual, out.o[0], norm.weight(),
                                        norm.eps(), out.residual, out.mlpInput);
      }
      barrier();
      l.gateUp.compute_part(team, out.mlpInput, out.gateUp);
      ahead = l.down.share_start(team, kReadAheadBytes);
      barrier();
      forEachPiece(*activationLoop_, [&](int64_t begin, int64_t end) {
        tensor::fast::silu_multiply_into(out.gateUp[0], out.gateUp[1], begin, end, out.activated);
      });
      barrier();
      l.down.compute_part(team, out.activated, out.down);
      ahead = i + 1 < layers_.size() ? layers_[i + 1].qkv.share_start(team, kReadAheadBytes)
                                     : tensor::ReadAhead{};
      barrier();
    }
  });
}

}  // namespace qwen3_asr
