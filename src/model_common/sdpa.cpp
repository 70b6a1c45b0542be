/*
 * Runs multi-head attention around the array library's fused kernel. Projected inputs are split
 * into heads, attended with the given scale and mask, and merged back to one vector per position.
 * Callers that already have split heads can enter at attendAndMerge, where the different mask
 * forms are turned into the kernel's mode and array arguments.
 */
#include "model_common/sdpa.h"

#include "tensor/fast.h"
#include "tensor/ops.h"

namespace model_common::SDPA {
namespace {

using tensor::Array;

// [B, L, heads*headDim] -> [B, heads, L, headDim].
Array splitHeads(const Array& x, int64_t heads, int64_t headDim) {
  // With 8 heads of 64, [2, 10, 512] becomes [2, 10, 8, 64], then [2, 8, 10, 64]. The last axis
  // must equal heads * headDim, because -1 absorbs any surplus into the batch.
  return tensor::swapaxes(tensor::reshape(x, {-1, x.shape(1), heads, headDim}), 1, 2);
}

}  // namespace

Array multiHead(const Array& q, const Array& k, const Array& v, int64_t numHeads, int64_t headDim,
                float scale, const std::optional<Array>& mask) {
  return multiHead(q, k, v, numHeads, numHeads, headDim, scale, mask);
}

Array multiHead(const Array& q, const Array& k, const Array& v, int64_t numQueryHeads,
                int64_t numKVHeads, int64_t headDim, float scale,
                const std::optional<Array>& mask) {
  // Each input is split by its own length, so keys and values may be longer than the queries.
  // Fewer key/value heads go to the kernel as they are, without being repeated here.
  return attendAndMerge(splitHeads(q, numQueryHeads, headDim), splitHeads(k, numKVHeads, headDim),
                        splitHeads(v, numKVHeads, headDim), scale, mask);
}

Array attendAndMerge(const Array& qHeads, const Array& kHeads, const Array& vHeads, float scale,
                     const std::optional<Array>& mask) {
  return mergeHeads(tensor::fast::scaled_dot_product_attention(qHeads, kHeads, vHeads, scale,
                                                               mask ? "array" : "", mask));
}

Array attendAndMerge(const Array& qHeads, const Array& kHeads, const Array& vHeads, float scale,
                     const MaskMode& mask) {
  switch (mask.kind) {
    case MaskMode::Kind::causal:
      // Causal masking needs no array; the mode alone requests it.
      return mergeHeads(
          tensor::fast::scaled_dot_product_attention(qHeads, kHeads, vHeads, scale, "causal"));
    case MaskMode::Kind::array:
      return attendAndMerge(qHeads, kHeads, vHeads, scale, mask.mask);
    case MaskMode::Kind::none:
      break;
  }
  // The spelled-out optional type selects the overload above and not this one again.
  return attendAndMerge(qHeads, kHeads, vHeads, scale, std::optional<Array>());
}

Array mergeHeads(const Array& heads) {
  // Undoes splitHeads: [2, 8, 10, 64] becomes [2, 10, 8, 64], then [2, 10, 512]. Without the swap
  // first, the reshape would mix values of different positions.
  return tensor::reshape(tensor::swapaxes(heads, 1, 2),
                         {-1, heads.shape(2), heads.shape(1) * heads.shape(3)});
}

}  // namespace model_common::SDPA
