// Raw-pointer scaled dot-product attention behind tensor::fast: the plain and masked
// forms, and a path for a single query position (a decoding step) that reads a cache's
// keys and values as float32 or bfloat16 alike. Rows are contiguous; the kernels run in
// parallel on the tensor layer's threads, pick the best compiled SIMD target once per call
// and are thread-safe.
#pragma once

#include <cstdint>

#include "tensor/parallel.h"

namespace tensor::kernels {

enum class MaskKind { none, causal, additive, boolean };

// Attention of q [batch, q_heads, q_len, head_dim] over k [batch, kv_heads, k_len,
// head_dim] and v [batch, kv_heads, k_len, value_dim]; query head h reads key/value head
// h / (q_heads / kv_heads). Scores are scale * q.k, plus the additive mask or restricted
// to the boolean mask's true entries or, for causal, to keys j <= i + k_len - q_len. The
// mask element of (b, h, i, j) is at b*mask_strides[0] + h*mask_strides[1] +
// i*mask_strides[2] + j*mask_strides[3] (0 along broadcast axes). A query row with no
// admissible key gets zeros. k and v may be the first k_len positions of buffers that hold
// kv_capacity positions per head (a cache that grows in place); 0 means k_len. Where
// single_query_attention(args) holds, k_bf16 and v_bf16 may stand in for k and v, and
// q_bf16, the bfloat16 bits q was widened from, lets bfloat16 keys be scored by bfloat16
// dot products.
struct AttentionArgs {
  const float* q = nullptr;
  const uint16_t* q_bf16 = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  const uint16_t* k_bf16 = nullptr;  // bfloat16 bits, used when k is null
  const uint16_t* v_bf16 = nullptr;
  float* out = nullptr;  // [batch, q_heads, q_len, value_dim]
  // When set (single_query_attention(args) only), the output goes here instead, rounded to
  // bfloat16 bits as astype rounds.
  uint16_t* out_bf16 = nullptr;
  int64_t batch = 0, q_heads = 0, kv_heads = 0, q_len = 0, k_len = 0, head_dim = 0, value_dim = 0;
  int64_t kv_capacity = 0;
  float scale = 1.0f;
  // When set (single_query_attention(args) only): the calling thread computes, alone, the
  // batch * kv_heads items these hand it (a thread of a team, parallel.h).
  Ranges* shared_heads = nullptr;
  MaskKind mask_kind = MaskKind::none;
  const float* additive_mask = nullptr;
  const uint8_t* boolean_mask = nullptr;
  int64_t mask_strides[4] = {0, 0, 0, 0};
};
void scaled_dot_product_attention(const AttentionArgs& args);

// Whether args take the path for a single query position (a decoding step) with no mask
// array, which reads keys and values as float32 or bfloat16 alike.
bool single_query_attention(const AttentionArgs& args);

}  // namespace tensor::kernels
