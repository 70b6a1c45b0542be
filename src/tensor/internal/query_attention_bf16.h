// The two products of a decoding step's attention over bfloat16 keys and values, on x86-64
// processors with AVX-512 BF16: scores by bfloat16 pair dot products (vdpbf16ps), sixteen
// keys at a time, and weighted values by float32 multiply-adds on values widened exactly.
// Internal to the tensor library; single-threaded (the caller shares out the heads).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::kernels {

// Whether this processor runs the functions below.
bool query_attention_bf16_supported();

// scores[r * stride + j] = scale * (q row r . key j) for `rows` query rows (head_dim
// apart) and k_len keys (head_dim apart), all bfloat16 bits. The products are exact; they
// are summed in float32. Before it reads the keys it asks for the values v (k_len rows of
// value_dim) too, so that both come from memory at once.
// REQUIRES: query_attention_bf16_supported(), head_dim % 32 == 0.
void query_scores_bf16(const uint16_t* q, size_t rows, const uint16_t* k, const uint16_t* v,
                       size_t k_len, size_t head_dim, size_t value_dim, float scale,
                       float* scores, size_t stride);

// out[r * out_stride + d] = norm[r] * sum over j of p[r * p_stride + j] * v[j, d] for
// `rows` rows of weights p (float32) and k_len value rows v of value_dim bfloat16 bits,
// all in float32.
// REQUIRES: query_attention_bf16_supported(), value_dim % 32 == 0.
void weighted_values_bf16(const float* p, size_t rows, size_t p_stride, const float* norm,
                          const uint16_t* v, size_t k_len, size_t value_dim, float* out,
                          size_t out_stride);

}  // namespace tensor::kernels
