// Raw-pointer search kernels behind tensor::nanargmax, written once with Highway and
// compiled for every SIMD target; each call picks the best target of this processor.
// Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tensor::kernels {

// The index of the first largest non-NaN value of x[0, n), or 0 when no value exceeds
// -inf: what a scan from -inf that takes each value strictly greater than its best finds.
size_t first_maximum(const float* x, size_t n);
// The same on bfloat16 bits.
size_t first_maximum_bf16(const uint16_t* x, size_t n);

}  // namespace tensor::kernels
