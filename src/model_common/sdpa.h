// Multi-head attention helpers over the fused attention kernel (tensor::fast). Free,
// stateless and thread-safe functions. Head layout: [B, L, H*D] rows split into H heads of
// width D; the batch axis is always inferred, so a batch of one and of several behave
// alike. Shape mismatches throw std::invalid_argument from the array layer.
#pragma once

#include <cstdint>
#include <optional>

#include "tensor/array.h"

namespace model_common::SDPA {

// How attention is masked: not at all, causally (query i of L sees keys j <= i + S - L,
// aligned to the end of the S keys), or by an array (boolean: true = may attend; float:
// added to the scores) that broadcasts to [B, H, L, S].
struct MaskMode {
  enum class Kind { none, causal, array };
  Kind kind = Kind::none;
  std::optional<tensor::Array> mask;  // the array of Kind::array

  static MaskMode none() { return {}; }
  static MaskMode causal() { return {Kind::causal, std::nullopt}; }
  static MaskMode array(tensor::Array mask) { return {Kind::array, std::move(mask)}; }
};

// Attention of q [B, L, numHeads*headDim] against k, v [B, S, numHeads*headDim]:
// [B, L, numHeads*headDim].
tensor::Array multiHead(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                        int64_t numHeads, int64_t headDim, float scale,
                        const std::optional<tensor::Array>& mask = std::nullopt);

// Grouped-query form: q holds numQueryHeads heads, k and v numKVHeads (a multiple of which
// numQueryHeads is; each group of consecutive query heads shares one key/value head).
// Result [B, L, numQueryHeads*headDim].
tensor::Array multiHead(const tensor::Array& q, const tensor::Array& k, const tensor::Array& v,
                        int64_t numQueryHeads, int64_t numKVHeads, int64_t headDim, float scale,
                        const std::optional<tensor::Array>& mask = std::nullopt);

// Attention of heads already split, q [B, H, L, D] against k, v [B, Hkv, S, D], merged to
// [B, L, H*D].
tensor::Array attendAndMerge(const tensor::Array& qHeads, const tensor::Array& kHeads,
                             const tensor::Array& vHeads, float scale,
                             const std::optional<tensor::Array>& mask);
tensor::Array attendAndMerge(const tensor::Array& qHeads, const tensor::Array& kHeads,
                             const tensor::Array& vHeads, float scale, const MaskMode& mask);

// [B, H, L, D] -> [B, L, H*D].
tensor::Array mergeHeads(const tensor::Array& heads);

}  // namespace model_common::SDPA
