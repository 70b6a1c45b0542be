// Dense products C = A B^T + bias with B used as stored ([n, k] row-major weights), on
// AVX-512: float32 by FMA and bfloat16 by bfloat16 pair dot products (vdpbf16ps), both
// accumulating in float32. A is first packed into panels of 32 rows, so that each step of
// the inner loop loads the panel's 32 values of one k-step (one float32, or a pair of
// bfloat16 values, per row) as two vectors and broadcasts one step of each of 12 weight
// rows: 24 accumulators, two loads and twelve broadcasts per 24 multiply-adds of 16 lanes.
// Internal to the tensor library; callers use a portable path when unsupported() says so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tensor/array.h"
#include "tensor/dtype.h"

namespace tensor::kernels {

// Whether this processor runs the products for dtype (float32 or bfloat16).
bool dense_product_supported(Dtype dtype);

// A packed in panels of 32 rows: rows beyond m are zero, and an odd k of bfloat16 values is
// padded with a zero.
class PackedRows {
 public:
  // Room for m rows of k values of dtype; the rows past m are zero.
  PackedRows(int64_t m, int64_t k, Dtype dtype);
  // Packs rows [first, first + count) from `rows` (count rows of k values of the dtype,
  // `ld` elements apart). Threads may pack different panels at once.
  void pack(int64_t first, int64_t count, const void* rows, int64_t ld);

  int64_t rows() const { return m_; }
  int64_t depth() const { return k_; }
  Dtype dtype() const { return dtype_; }
  int64_t panels() const { return (m_ + 31) / 32; }
  // The first byte of panel p.
  const uint8_t* panel(int64_t p) const { return bytes() + p * panel_bytes_; }

 private:
  int64_t m_, k_;
  Dtype dtype_;
  uint8_t* bytes() { return static_cast<uint8_t*>(data_.raw_data()); }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(data_.raw_data()); }

  size_t panel_bytes_;
  Array data_;  // from the allocator's buffer cache: no fresh pages on every product
};

// c[i, j] = sum over l of a[i, l] * b[j, l] (+ bias[j]) for the m rows of a, c rows ldc
// apart, b rows ldb elements apart in a's dtype; bias may be null. Runs on the tensor
// layer's threads. REQUIRES: dense_product_supported(a.dtype()).
void dense_product(const PackedRows& a, int64_t n, const void* b, int64_t ldb, const float* bias,
                   float* c, int64_t ldc);

// The whole product for contiguous rows: packs the m rows of x ([m, k]) on the tensor
// layer's threads, then c [m, n] (rows n apart) = x b^T + bias with b [n, k].
// REQUIRES: dense_product_supported(dtype).
void dense_product_rows(const void* x, int64_t m, int64_t k, Dtype dtype, const void* b, int64_t n,
                        const float* bias, float* c);

}  // namespace tensor::kernels
