// Decoder weights under which greedy decoding emits a fixed sequence of distinct tokens and
// then the end token, whatever the prompt and the audio, so that end-to-end tests can check
// the text a pipeline produces.
//
// How: attention and all but the first MLP add nothing (their output projections are
// zero), so the last position's hidden state depends on its own token only. Every
// embedding row is a bias unit plus one unit that names the token's role: "token i of the
// text", "the end token" or "any other token". The first MLP has one unit per role that
// fires only for its role and writes a large value into the unit of the next token's role.
// After the final norm, the tied projection scores the next token 11 against at most 2
// for any other, so any faithful implementation, in float32 or bfloat16, picks the same
// token. Every designed value is a small multiple of its group's step, so the quantized
// tensors hold it exactly at 4, 5 and 8 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qwen3_asr/configuration.h"
#include "tensor/array.h"

namespace qwen3_asr {

class SaidTextWeights {
 public:
  // Throws std::invalid_argument when tokens is empty, repeats a token, holds the end token
  // (audio_common::kEndOfTurnToken) or a token outside the vocabulary, or is too long for
  // the decoder's widths.
  SaidTextWeights(std::vector<int64_t> tokens, const TextDecoderConfig& decoder);

  // The decoder tensor `name` (below "model.", of the checkpoint's `shape`) when the design
  // fixes it; nothing for the tensors that stay random (queries, keys, values, norms, the
  // later layers' gates). Asks for the three tensors of one matrix one after the other
  // are served from one construction.
  std::optional<tensor::Array> tensor(const std::string& name, const tensor::Shape& shape);

 private:
  // The packed (weight, scales, biases) of the quantized matrix named by prefix, if designed.
  std::optional<std::tuple<tensor::Array, tensor::Array, tensor::Array>> quantized(
      const std::string& prefix) const;
  // The unit of the hidden state that marks each role.
  int64_t roleUnit(int64_t textIndex) const { return kFirstTextUnit + textIndex; }

  static constexpr int64_t kBiasUnit = 0, kOtherUnit = 1, kEndUnit = 2, kFirstTextUnit = 3;

  std::vector<int64_t> tokens_;
  TextDecoderConfig decoder_;
  std::string cachedPrefix_;  // the last quantized matrix made, asked for once per tensor
  std::tuple<tensor::Array, tensor::Array, tensor::Array> cached_;
};

// Packs a float matrix [rows, cols] whose groups of 64 values are each an integer multiple
// of `step` apart: bias = the group's minimum, scale = step, q = (value - bias) / step,
// exactly. Returns (weight uint32, scales, biases bfloat16). Throws std::invalid_argument
// when a group spans more than 2^bits - 1 steps or a value is off the grid.
std::tuple<tensor::Array, tensor::Array, tensor::Array> quantizeExactly(const tensor::Array& w,
                                                                        float step, int bits);

}  // namespace qwen3_asr
