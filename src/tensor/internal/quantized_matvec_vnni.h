// The product of one activation row with a 4-, 5- or 8-bit packed matrix on x86-64
// processors with AVX-512 VNNI byte dot products and VBMI byte permutes: the decoder's
// per-token case, bound by how fast the packed weights stream from memory. Thread-safe;
// runs in parallel on the tensor layer's threads.
#pragma once

#include "tensor/internal/quantized_kernels.h"

namespace tensor::kernels {

// out[n] = sum_k x[k] * W[n, k] for every row n of w, with W the dequantized matrix, if
// w has 4, 5 or 8 bits and this processor has AVX-512 VNNI and VBMI; otherwise returns
// false and writes nothing. Each group of x is coded as two signed bytes per value, which
// is off by at most 1/65024 of the group's largest magnitude per value (far below the
// error of the quantized weights); everything else accumulates in integers or float32. A
// non-finite value in x makes every output NaN.
// REQUIRES: group_size in {32, 64, 128}, w.cols % group_size == 0, x holds w.cols values.
bool matvec_vnni(const float* x, const PackedMatrix& w, float* out);

}  // namespace tensor::kernels
