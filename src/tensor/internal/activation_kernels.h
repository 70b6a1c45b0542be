// Raw-pointer element-wise kernels behind tensor::gelu, tensor::silu, fast::silu_multiply
// and astype between float32 and bfloat16, written once with Highway and compiled for
// every SIMD target; each call picks the best target of this processor.
// Stateless and thread-safe; the caller splits large arrays among threads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::kernels {

// out[i] = 0.5 x (1 + erf(x / sqrt 2)) for the n values at x (out may equal x), as
// detail::vector_gelu computes it.
void gelu(const float* x, size_t n, float* out);
// The same on bfloat16 bits: widened exactly, rounded back to nearest even.
void gelu_bf16(const uint16_t* x, size_t n, uint16_t* out);

// out[i] = x / (1 + exp(-x)) for the n values at x (out may equal x).
void silu(const float* x, size_t n, float* out);
// The same on bfloat16 bits: widened exactly, rounded back to nearest even.
void silu_bf16(const uint16_t* x, size_t n, uint16_t* out);

// out[i] = silu(gate[i]) * up[i] on bfloat16 bits, silu's result rounded to bfloat16 before
// the product: silu_bf16 and a bfloat16 multiply in one pass. out may equal gate or up.
void silu_multiply_bf16(const uint16_t* gate, const uint16_t* up, size_t n, uint16_t* out);

// out[i] = the float32 value of the bfloat16 bits x[i] (exact).
void widen_bf16(const uint16_t* x, size_t n, float* out);
// out[i] = x[i] rounded to bfloat16 bits, to nearest even; NaN stays a quiet NaN.
void round_to_bf16(const float* x, size_t n, uint16_t* out);

}  // namespace tensor::kernels
