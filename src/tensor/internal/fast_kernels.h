// Raw-pointer kernels behind tensor::fast: RMS and layer normalisation, rotary
// position embedding and scaled dot-product attention. Rows are contiguous; the kernels
// run in parallel on the tensor layer's threads, pick the best compiled SIMD target once per call
// and are thread-safe (rope keeps its last table of frequencies per thread).
#pragma once

#include <cstdint>

namespace tensor::kernels {

// out[r] = x[r] / sqrt(mean(x[r]^2) + eps) * weight for rows of dim values; a null
// weight means all ones.
void rms_norm(const float* x, const float* weight, int64_t rows, int64_t dim, float eps,
              float* out);
// The same on bfloat16 bits (x, weight and out), computed in float32 and rounded to
// nearest even, as the float32 kernel on widened values followed by rounding would.
void rms_norm(const uint16_t* x, const uint16_t* weight, int64_t rows, int64_t dim, float eps,
              uint16_t* out);

// On bfloat16 bits: sum[r] = x[r] + y[r] rounded to bfloat16, then out[r] = the RMS
// normalisation of sum[r] as rms_norm computes it.
void add_rms_norm(const uint16_t* x, const uint16_t* y, const uint16_t* weight, int64_t rows,
                  int64_t dim, float eps, uint16_t* sum, uint16_t* out);

// out[r] = (x[r] - mean) / sqrt(variance + eps) * weight + bias; null weight or bias
// means ones or zeros.
void layer_norm(const float* x, const float* weight, const float* bias, int64_t rows, int64_t dim,
                float eps, float* out);
// The same on bfloat16 bits, as rms_norm's bfloat16 form.
void layer_norm(const uint16_t* x, const uint16_t* weight, const uint16_t* bias, int64_t rows,
                int64_t dim, float eps, uint16_t* out);

// Rotary embedding of x [batch, length, dim]: row l is at position offset + l, and pair i
// (i < dims / 2) turns by angle position * scale * base^(-2i / dims). The pair is
// (2i, 2i + 1) when traditional, else (i, i + dims / 2). Features from dims on are copied.
// REQUIRES: dims even, dims <= dim.
void rope(const float* x, int64_t batch, int64_t length, int64_t dim, int64_t dims,
          bool traditional, float base, float scale, int64_t offset, float* out);
// The same on bfloat16 bits, as rms_norm's bfloat16 form.
void rope(const uint16_t* x, int64_t batch, int64_t length, int64_t dim, int64_t dims,
          bool traditional, float base, float scale, int64_t offset, uint16_t* out);

// The per-head rows of rms_norm_rope: x is [batch, length, heads, dim], normalised with
// eps, then rotated as rope is with dims, traditional, base, scale and offset.
struct HeadRows {
  int64_t batch = 0, length = 0, heads = 0, dim = 0;
  float eps = 0.0f;
  int64_t dims = 0;
  bool traditional = false;
  float base = 0.0f, scale = 1.0f;
  int64_t offset = 0;
};
// On bfloat16 bits: each row of x RMS-normalised (rounded to bfloat16, as rms_norm's
// result), then rotated at position offset + l into out [batch, heads, length, dim]:
// rms_norm, the transposition and rope in one pass. REQUIRES: dims even, dims <= dim.
void rms_norm_rope(const uint16_t* x, const uint16_t* weight, const HeadRows& rows,
                   uint16_t* out);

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
  int64_t batch = 0, q_heads = 0, kv_heads = 0, q_len = 0, k_len = 0, head_dim = 0, value_dim = 0;
  int64_t kv_capacity = 0;
  float scale = 1.0f;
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
