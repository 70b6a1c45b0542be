/*
 * Computes decoder results straight from a quantized checkpoint, as a yardstick for tests. Token
 * ids become rows of the dequantized embedding table in embed, hiddenStates takes such rows
 * through the layers, and lastLogits multiplies the last resulting row by the same table. Other
 * matrices are looked up by name and dequantized again at each use, which is slow but keeps no
 * state between calls. The checkpoint is held by reference and must outlive the object.
 */
#include "reference_decoder.h"

#include <cmath>

#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace qwen3_asr::testing {

using tensor::Array;

ReferenceDecoder::ReferenceDecoder(const model_common::WeightMap& checkpoint,
                                   const TextDecoderConfig& config, tensor::Dtype dtype)
    : checkpoint_(checkpoint), config_(config), dtype_(dtype) {
  // Needs checkpoint_ and config_, which the initializer list has set by now. The table stays
  // unrounded; embed rounds the rows it takes.
  table_ = weight("model.embed_tokens");
}

Array ReferenceDecoder::weight(const std::string& name) const {
  // Scales and biases are widened first, so that dequantizing happens in float32 whatever type the
  // checkpoint stores them in. One group size and bit width apply to all matrices.
  return tensor::dequantize(checkpoint_.at(name + ".weight"),
                            tensor::astype(checkpoint_.at(name + ".scales"), tensor::float32),
                            tensor::astype(checkpoint_.at(name + ".biases"), tensor::float32),
                            config_.groupSize, config_.bits);
}

Array ReferenceDecoder::round(const Array& x) const {
  // With float32 this changes nothing. With bfloat16, whose step just above 1 is 1/128, the value
  // 1.001 becomes 1.
  return tensor::astype(tensor::astype(x, dtype_), tensor::float32);
}

Array ReferenceDecoder::embed(const std::vector<int64_t>& ids) const {
  std::vector<int32_t> rows(ids.begin(), ids.end());
  return round(tensor::take(table_, tensor::array(rows, {static_cast<int64_t>(rows.size())}), 0));
}

Array ReferenceDecoder::linear(const Array& x, const std::string& name) const {
  // Matrices are stored as [out, in], hence the transpose. No bias is added.
  return round(tensor::matmul(x, tensor::transpose(weight(name))));
}

Array ReferenceDecoder::rmsNorm(const Array& x, const std::string& name) const {
  const Array w = tensor::astype(checkpoint_.at(name + ".weight"), tensor::float32);
  // The mean runs over the last axis, kept with size 1 for broadcasting, so the same code serves
  // [L, hidden] and [L, heads, headDim]. For (3, 4) it is 12.5, and the row is scaled by about
  // 0.283.
  const Array meanSquare = tensor::mean(tensor::square(x), -1, true);
  return round(tensor::multiply(
      tensor::multiply(x, tensor::rsqrt(tensor::add(meanSquare, config_.rmsNormEps))), w));
}

Array ReferenceDecoder::rope(const Array& x) const {
  const int64_t heads = x.shape(0), length = x.shape(1), d = x.shape(2), half = d / 2;
  const std::vector<float> in = x.to_vector<float>();
  std::vector<float> out(in.size());
  for (int64_t h = 0; h < heads; ++h) {
    for (int64_t p = 0; p < length; ++p) {
      const float* row = in.data() + (h * length + p) * d;
      float* o = out.data() + (h * length + p) * d;
      for (int64_t i = 0; i < half; ++i) {
        // The position is the row index, which holds because a call gets the whole sequence from
        // its start. Position 0 has angle 0 and stays unchanged. With d = 4 the two pairs turn at
        // rates 1 and ropeTheta^-0.5.
        const double angle =
            static_cast<double>(p) * std::pow(double{config_.ropeTheta}, -2.0 * i / d);
        const auto c = static_cast<float>(std::cos(angle)), s = static_cast<float>(std::sin(angle));
        o[i] = row[i] * c - row[i + half] * s;
        o[i + half] = row[i + half] * c + row[i] * s;
      }
    }
  }
  return round(tensor::array(out, x.shape()));
}

Array ReferenceDecoder::hiddenStates(const Array& embeddings) const {
  const int64_t length = embeddings.shape(0), nh = config_.numHeads, nkv = config_.numKVHeads,
                hd = config_.headDim;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // Zero on and below the diagonal, a huge negative number above it. Added to the scores, it makes
  // the softmax weight of later positions zero.
  std::vector<float> causal(static_cast<size_t>(length * length));
  for (int64_t r = 0; r < length; ++r) {
    for (int64_t c = r + 1; c < length; ++c) causal[static_cast<size_t>(r * length + c)] = -1e9f;
  }
  const Array mask = tensor::array(causal, {length, length});

  Array h = round(embeddings);
  for (int64_t layer = 0; layer < config_.numLayers; ++layer) {
    const std::string p = "model.layers." + std::to_string(layer) + ".";
    const Array x = rmsNorm(h, p + "input_layernorm");
    // [L, heads * hd] -> per-head norm -> [heads, L, hd] -> rotation.
    const auto heads = [&](const char* proj, const char* norm, int64_t count) {
      Array t = tensor::reshape(linear(x, p + "self_attn." + proj), {length, count, hd});
      // The norm works on the last axis, so it must come after the split into heads. A null norm
      // marks the values, which are neither normalized nor rotated.
      if (norm) t = rmsNorm(t, p + "self_attn." + norm);
      t = tensor::transpose(t, {1, 0, 2});
      return norm ? rope(t) : t;
    };
    const Array q = heads("q_proj", "q_norm", nh), k = heads("k_proj", "k_norm", nkv),
                v = heads("v_proj", nullptr, nkv);
    std::vector<Array> outputs;
    for (int64_t head = 0; head < nh; ++head) {
      // Neighbouring query heads share one key/value head: with nh = 4 and nkv = 2, heads 0 and 1
      // use group 0, heads 2 and 3 group 1. nh must be a multiple of nkv.
      const int64_t group = head / (nh / nkv);
      const auto pick = [](const Array& a, int64_t i) {
        return tensor::squeeze(tensor::slice_axis(a, 0, i, i + 1), 0);
      };
      const Array scores = tensor::add(
          tensor::multiply(tensor::matmul(pick(q, head), tensor::transpose(pick(k, group))), scale),
          mask);
      outputs.push_back(round(tensor::matmul(round(tensor::softmax(scores, -1)), pick(v, group))));
    }
    h = round(tensor::add(h, linear(tensor::concatenate(outputs, 1), p + "self_attn.o_proj")));
    const Array y = rmsNorm(h, p + "post_attention_layernorm");
    const Array gate = linear(y, p + "mlp.gate_proj");
    // The gate times its own sigmoid is the SiLU, rounded before it multiplies the other
    // projection.
    const Array gated = round(tensor::multiply(round(tensor::multiply(gate, tensor::sigmoid(gate))),
                                               linear(y, p + "mlp.up_proj")));
    h = round(tensor::add(h, linear(gated, p + "mlp.down_proj")));
  }
  return rmsNorm(h, "model.norm");
}

Array ReferenceDecoder::lastLogits(const Array& embeddings) const {
  const int64_t length = embeddings.shape(0);
  // The states are already normalized here. There must be at least one position, and the logits
  // are left unrounded.
  const Array last = tensor::slice_axis(hiddenStates(embeddings), 0, length - 1, length);
  return tensor::reshape(tensor::matmul(last, tensor::transpose(table_)), {-1});
}

}  // namespace qwen3_asr::testing
