// Fused kernels of the models: RMS and layer normalisation over the last axis, rotary
// position embedding, scaled dot-product attention, and the joined steps of a decoder
// layer (norm and rope of heads, a residual sum with its norm, the gated MLP unit). Each
// equals its plain composition of basic operations (the tests' reference) up to float32
// rounding; float16 and bfloat16 inputs are computed in float32 and the result rounded to
// the input's dtype. All functions are eager and thread-safe and throw
// std::invalid_argument("[fast::op] ...") naming the offending shapes.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tensor/array.h"
#include "tensor/parallel.h"

namespace tensor::fast {

// x / sqrt(mean(x^2, last axis) + eps) * weight; weight is [x.shape(-1)] or absent (ones).
Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps);

// (x - mean) / sqrt(variance + eps) * weight + bias over the last axis; weight and bias
// are [x.shape(-1)] or absent (ones, zeros).
Array layer_norm(const Array& x, const std::optional<Array>& weight,
                 const std::optional<Array>& bias, float eps);

// Rotary position embedding of x [..., length, dim]: row l sits at position offset + l
// and feature pair i (i < dims / 2) turns by position * scale * base^(-2i / dims).
// traditional pairs features (2i, 2i + 1); otherwise (i, i + dims / 2) (rotate-half).
// Features from dims on pass unchanged. REQUIRES: dims even, 0 < dims <= dim.
Array rope(const Array& x, int dims, bool traditional, float base, float scale, int64_t offset);

// rms_norm and rope of per-head rows in one pass: for x [B, L, H, D], the result is
// rope(swapaxes(rms_norm(x, weight, eps), 1, 2), dims, traditional, base, scale, offset),
// [B, H, L, D], with rms_norm's rounding to x's dtype kept between the two.
Array rms_norm_rope(const Array& x, const std::optional<Array>& weight, float eps, int dims,
                    bool traditional, float base, float scale, int64_t offset);

// Heads [first_head, last_head) of rms_norm_rope(x, weight, ...) for bfloat16 x [B, L, H,
// D] and weight [D], written into the bfloat16 out [B, H, capacity, D] at positions
// position .. position + L - 1: a decoding step's keys straight into their cache, or one
// team thread's heads (parallel.h). Throws std::invalid_argument on other dtypes or shapes.
void rms_norm_rope_into(const Array& x, const Array& weight, float eps, int dims,
                        bool traditional, float base, float scale, int64_t offset,
                        int64_t first_head, int64_t last_head, Array& out, int64_t position);

// A residual sum and the norm after it in one pass: {x + y, rms_norm(x + y, weight, eps)},
// the sum rounded to its dtype before the norm. x and y have the same shape.
std::pair<Array, Array> add_rms_norm(const Array& x, const Array& y,
                                     const std::optional<Array>& weight, float eps);

// add_rms_norm(x, y, weight, eps) for bfloat16 x, y and weight [D], written into sum and
// normed (bfloat16, of x's shape; sum may be x itself): a decoding step's residual stream
// kept in one array. Throws std::invalid_argument on other dtypes or shapes.
void add_rms_norm_into(const Array& x, const Array& y, const Array& weight, float eps,
                       Array& sum, Array& normed);

// silu(gate) * up in one pass, silu's result rounded to gate's dtype before the product as
// the two operations round it. gate and up have the same shape.
Array silu_multiply(const Array& gate, const Array& up);

// Elements [begin, end) of silu_multiply(gate, up) for bfloat16 gate and up, written into
// out (bfloat16, of their shape). Throws std::invalid_argument on other dtypes or shapes.
void silu_multiply_into(const Array& gate, const Array& up, int64_t begin, int64_t end,
                        Array& out);

// softmax(scale * q k^T + mask) v for q [B, Hq, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk,
// Dv] with Hq a multiple of Hkv (query head h uses key/value head h / (Hq / Hkv));
// result [B, Hq, Lq, Dv] in q's dtype. mask_mode: "" (no mask unless `mask` is given),
// "causal" (query i sees keys j <= i + Lk - Lq, aligned to the end) or "array"; `mask`
// broadcasts to [B, Hq, Lq, Lk] and is either additive (a float array) or boolean (true
// = may attend). A query row that may attend to no key yields zeros.
Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode = "",
                                   const std::optional<Array>& mask = std::nullopt);

// The same attention over only the first `length` positions of k [B, Hkv, capacity, D] and
// v [B, Hkv, capacity, Dv]: the keys and values of a cache that grows in place, read
// without copying when they are float32, and for a single query position (Lq = 1, no mask
// array) when they are bfloat16 too. The mask broadcasts to [B, Hq, Lq, length].
// REQUIRES: 1 <= length <= capacity.
Array scaled_dot_product_attention_prefix(const Array& q, const Array& k, const Array& v,
                                          int64_t length, float scale,
                                          const std::string& mask_mode = "",
                                          const std::optional<Array>& mask = std::nullopt);

// Whether scaled_dot_product_attention_prefix of one query position without a mask can be
// shared by a team's threads (attention_part) for q_heads query heads over kv_heads key
// and value heads kept in kv_dtype: 1, 2, 4 or 8 query heads per key/value head, bfloat16
// keys and values.
bool attention_part_supported(int64_t q_heads, int64_t kv_heads, Dtype kv_dtype);

// One team thread's part (parallel.h) of scaled_dot_product_attention_prefix(q, k, v,
// length, scale) for one query position without a mask: the key/value heads `heads` hands
// it (a SharedLoop of B * Hkv items), written into `out` ([B, Hq, 1, Dv] in q's dtype,
// made by the caller and shared by the team). REQUIRES: attention_part_supported(Hq, Hkv,
// k's dtype); v's dtype that of k; q bfloat16 or float32; 1 <= length <= capacity.
void attention_part(const Array& q, const Array& k, const Array& v, int64_t length, float scale,
                    Array& out, Ranges& heads);

}  // namespace tensor::fast
