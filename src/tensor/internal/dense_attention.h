// Unmasked attention of bfloat16 heads through the dense products (dense_product.h): the
// scores and the weighted values are bfloat16 pair dot products accumulated in float32; the
// softmax runs in float32 and its weights are rounded to bfloat16 for the second product.
// Internal to the tensor library; runs on the tensor layer's threads, one head at a time
// per thread.
#pragma once

#include <cstdint>

namespace tensor::kernels {

// out[h] = softmax(scale q[h] k[h]^T) v[h] for `heads` contiguous heads q [q_len, dim],
// k [k_len, dim], v [k_len, value_dim] of bfloat16 bits; out float32 [heads, q_len,
// value_dim]. REQUIRES: dense_product_supported(Dtype::bfloat16), k_len >= 1.
void dense_attention_bf16(const uint16_t* q, const uint16_t* k, const uint16_t* v, int64_t heads,
                          int64_t q_len, int64_t k_len, int64_t dim, int64_t value_dim, float scale,
                          float* out);

}  // namespace tensor::kernels
