/*
 * Turns a list of token ids into the decoder tensors that make each token lead to the next. The
 * constructor rejects lists the design cannot represent. tensor() then answers by name with a
 * constant, zeros, or one part of a quantized matrix, which quantized() lays out as floats and
 * quantizeExactly() packs. The last such matrix stays in the object, so calls to tensor() on one
 * object must not overlap.
 */
#include "qwen3_asr_testkit/said_text_weights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "audio_common/special_tokens.h"
#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

using audio_common::kEndOfTurnToken;
using tensor::Array;
using tensor::Shape;

constexpr int64_t kGroupSize = 64;
// A firing unit's gate is kGate / 2 (SiLU passes it almost unchanged); a silent one's is
// -kGate / 2 (SiLU gives nearly 0). Each firing unit writes about kGate / 2 * kDown = 10
// into the next role's unit, against 1 for the role units of the embedding rows.
constexpr float kGate = 20.0f;
constexpr float kDown = 1.0f;

// Sets bit `bit` of a little-endian bit stream held in 32-bit words.
void setBit(uint32_t* words, int64_t bit) { words[bit / 32] |= uint32_t{1} << (bit % 32); }

std::string tokenList(const std::vector<int64_t>& tokens) {
  std::string text;
  for (int64_t t : tokens) text += (text.empty() ? "" : " ") + std::to_string(t);
  return text;
}

}  // namespace

std::tuple<Array, Array, Array> quantizeExactly(const Array& w, float step, int bits) {
  const int64_t rows = w.shape(0), cols = w.shape(1), groups = cols / kGroupSize;
  const std::vector<float> v = tensor::astype(w, tensor::float32).to_vector<float>();
  // A group of 64 columns fills exactly 2 * bits words (10 at 5 bits), so each row starts on a
  // word of its own. The words must start at zero because setBit only turns bits on.
  Array weight = tensor::zeros({rows, cols * bits / 32}, tensor::uint32);
  std::vector<float> scales(static_cast<size_t>(rows * groups), step);
  std::vector<float> biases(static_cast<size_t>(rows * groups));
  const uint32_t maxQ = (uint32_t{1} << bits) - 1;
  for (int64_t r = 0; r < rows; ++r) {
    uint32_t* row = weight.data<uint32_t>() + r * (cols * bits / 32);
    for (int64_t g = 0; g < groups; ++g) {
      const float* group = v.data() + r * cols + g * kGroupSize;
      const float low = *std::min_element(group, group + kGroupSize);
      biases[static_cast<size_t>(r * groups + g)] = low;
      for (int64_t i = 0; i < kGroupSize; ++i) {
        // For a gate row with -10, 0 and 20 in one group and step 10, low is -10 and the steps are
        // 0, 1 and 3. Taking the minimum as bias keeps steps from going negative before the
        // unsigned cast.
        const float steps = (group[i] - low) / step;
        const auto q = static_cast<uint32_t>(std::lround(steps));
        if (q > maxQ || static_cast<float>(q) != steps) {
          throw std::invalid_argument("quantizeExactly: value " + std::to_string(group[i]) +
                                      " is not on a " + std::to_string(bits) +
                                      "-bit grid of step " + std::to_string(step));
        }
        const int64_t column = g * kGroupSize + i;
        // Lowest bit first, and a value may straddle two words: at 5 bits, column 6 takes bits 30
        // to 34, two in one word and three in the next.
        for (int b = 0; b < bits; ++b) {
          if ((q >> b) & 1) setBit(row, column * bits + b);
        }
      }
    }
  }
  // The grid check ran in float32, so step and minimum must also survive rounding to bfloat16, as
  // 1, 10 and -10 do.
  return {weight, tensor::array(scales, {rows, groups}, tensor::bfloat16),
          tensor::array(biases, {rows, groups}, tensor::bfloat16)};
}

SaidTextWeights::SaidTextWeights(std::vector<int64_t> tokens, const TextDecoderConfig& decoder)
    : tokens_(std::move(tokens)), decoder_(decoder) {
  const auto n = static_cast<int64_t>(tokens_.size());
  if (n == 0) throw std::invalid_argument("the text to say has no tokens");
  std::unordered_set<int64_t> seen;
  for (int64_t t : tokens_) {
    // A token has one embedding row and so one role; a repeat would need two different successors.
    if (!seen.insert(t).second) {
      throw std::invalid_argument("the text to say repeats token " + std::to_string(t) + " (" +
                                  tokenList(tokens_) +
                                  "); its tokens must be distinct, so choose a text without "
                                  "repeated words or pieces");
    }
    if (t == kEndOfTurnToken) throw std::invalid_argument("the text to say holds the end token");
    if (t < 0 || t >= decoder_.vocabSize) {
      throw std::invalid_argument("token " + std::to_string(t) + " is outside the vocabulary");
    }
  }
  // Hidden units 0 to 2 are reserved and each token needs one more, while the first MLP needs n +
  // 1 units. A hidden size of 64 thus allows at most 61 tokens.
  const int64_t room =
      std::min(decoder_.hiddenSize - kFirstTextUnit, decoder_.intermediateSize - 1);
  if (n > room) {
    throw std::invalid_argument("the text to say has " + std::to_string(n) +
                                " tokens; this model size can say at most " + std::to_string(room));
  }
}

std::optional<Array> SaidTextWeights::tensor(const std::string& name, const Shape& shape) {
  const size_t dot = name.rfind('.');
  const std::string prefix = name.substr(0, dot), suffix = name.substr(dot + 1);
  if (name == "layers.0.post_attention_layernorm.weight") {
    // Every embedding row has two units of 1: the norm then passes the row unchanged.
    const auto h = static_cast<float>(decoder_.hiddenSize);
    return tensor::full(shape, std::sqrt(2.0f / h), tensor::bfloat16);
  }
  const bool zero = prefix.ends_with(".self_attn.o_proj") ||
                    (prefix.ends_with(".mlp.down_proj") && prefix != "layers.0.mlp.down_proj");
  // Zero scales and biases make every entry q * 0 + 0, whatever the bit width.
  if (zero) return tensor::zeros(shape, suffix == "weight" ? tensor::uint32 : tensor::bfloat16);
  // A matrix outside the design leaves the cache alone, and the prefix is recorded only after the
  // matrix is made, so a throw in quantized() leaves the earlier entry usable.
  if (prefix != cachedPrefix_) {
    const auto made = quantized(prefix);
    if (!made) return std::nullopt;
    cached_ = *made;
    cachedPrefix_ = prefix;
  }
  // Returned arrays share the cached buffer, so callers must not write into them.
  if (suffix == "weight") return std::get<0>(cached_);
  if (suffix == "scales") return std::get<1>(cached_);
  return std::get<2>(cached_);
}

std::optional<std::tuple<Array, Array, Array>> SaidTextWeights::quantized(
    const std::string& prefix) const {
  const int64_t h = decoder_.hiddenSize, inter = decoder_.intermediateSize;
  const auto n = static_cast<int64_t>(tokens_.size());
  const int bits = static_cast<int>(decoder_.bits);
  // Unit u of the first MLP fires for role u: 0 "any other token", 1 + i "text token i".
  const auto roleOfUnit = [&](int64_t u) { return u == 0 ? kOtherUnit : roleUnit(u - 1); };
  // With two tokens, units 0, 1 and 2 read hidden units 1, 3 and 4 and write to 3, 4 and 2: start,
  // continue, end.
  const auto nextOfUnit = [&](int64_t u) { return u < n ? roleUnit(u) : kEndUnit; };

  if (prefix == "layers.0.mlp.gate_proj" || prefix == "layers.0.mlp.up_proj") {
    const bool gate = prefix.ends_with("gate_proj");
    std::vector<float> w(static_cast<size_t>(inter * h));
    for (int64_t u = 0; u <= n; ++u) {
      if (gate) {
        w[static_cast<size_t>(u * h + roleOfUnit(u))] = kGate;
        w[static_cast<size_t>(u * h + kBiasUnit)] = -kGate / 2;
      } else {
        // Hidden unit 0 is 1 in every embedding row, so the gate's value passes through multiplied
        // by 1.
        w[static_cast<size_t>(u * h + kBiasUnit)] = 1.0f;
      }
    }
    return quantizeExactly(tensor::array(w, {inter, h}), gate ? kGate / 2 : 1.0f, bits);
  }
  if (prefix == "layers.0.mlp.down_proj") {
    std::vector<float> w(static_cast<size_t>(h * inter));
    for (int64_t u = 0; u <= n; ++u) w[static_cast<size_t>(nextOfUnit(u) * inter + u)] = kDown;
    return quantizeExactly(tensor::array(w, {h, inter}), kDown, bits);
  }
  if (prefix != "embed_tokens") return std::nullopt;

  // The distinct rows: "any other token", the end token, then the text's tokens.
  std::vector<float> distinct(static_cast<size_t>((n + 2) * h));
  const auto mark = [&](int64_t row, int64_t role) {
    distinct[static_cast<size_t>(row * h + kBiasUnit)] = 1.0f;
    distinct[static_cast<size_t>(row * h + role)] = 1.0f;
  };
  mark(0, kOtherUnit);
  mark(1, kEndUnit);
  for (int64_t i = 0; i < n; ++i) mark(2 + i, roleUnit(i));
  // Packing these few rows and copying them is enough, since no row's packing depends on another.
  const auto [dw, ds, db] = quantizeExactly(tensor::array(distinct, {n + 2, h}), 1.0f, bits);

  // Every row a copy of one distinct row.
  const int64_t vocab = decoder_.vocabSize;
  // Row 0 is the default. For tokens 50 and 7, source[50] becomes 2 and source[7] becomes 3.
  std::vector<int64_t> source(static_cast<size_t>(vocab), 0);
  source[static_cast<size_t>(kEndOfTurnToken)] = 1;
  for (int64_t i = 0; i < n; ++i)
    source[static_cast<size_t>(tokens_[static_cast<size_t>(i)])] = 2 + i;
  // Copies raw bytes, so one lambda serves the uint32 weights and the bfloat16 scales and biases.
  const auto spread = [&](const Array& rows) {
    Array out({vocab, rows.shape(1)}, rows.dtype());
    const size_t rowBytes = rows.nbytes() / static_cast<size_t>(rows.shape(0));
    const auto* from = static_cast<const uint8_t*>(rows.raw_data());
    auto* to = static_cast<uint8_t*>(out.raw_data());
    for (int64_t r = 0; r < vocab; ++r) {
      std::memcpy(to + r * rowBytes, from + source[static_cast<size_t>(r)] * rowBytes, rowBytes);
    }
    return out;
  };
  return std::tuple{spread(dw), spread(ds), spread(db)};
}

}  // namespace qwen3_asr
