// Raw-pointer kernels behind quantized_matmul: products of float32 activations with
// matrices in the affine group layout (see quantized.h), computed straight from the
// packed words. The kernels run in parallel on the tensor layer's threads and pick the best
// compiled SIMD target once per call; they keep no state and are thread-safe.
#pragma once

#include <bit>
#include <cstdint>

namespace tensor::kernels {

static_assert(std::endian::native == std::endian::little,
              "the packed layout is read as little-endian bytes");

// Value i (0 <= i < cols) of one packed row: the row is a little-endian bit stream of
// `bits`-bit values, so value i occupies bits i*bits .. i*bits+bits-1.
inline uint32_t unpack_value(const uint8_t* row, int64_t i, int bits) {
  const int64_t bit = i * bits;
  const uint8_t* p = row + (bit >> 3);
  const int shift = static_cast<int>(bit & 7);
  uint32_t v = p[0] >> shift;
  if (shift + bits > 8) v |= uint32_t{p[1]} << (8 - shift);
  return v & ((1u << bits) - 1u);
}

// Stores q as value i of a packed row whose bytes start zeroed. REQUIRES: q < 2^bits.
inline void pack_value(uint8_t* row, int64_t i, int bits, uint32_t q) {
  const int64_t bit = i * bits;
  uint8_t* p = row + (bit >> 3);
  const int shift = static_cast<int>(bit & 7);
  p[0] = static_cast<uint8_t>(p[0] | (q << shift));
  if (shift + bits > 8) p[1] = static_cast<uint8_t>(p[1] | (q >> (8 - shift)));
}

// Reads element i of a scales or biases array stored as bfloat16 bits or float32.
inline float param_at(const void* params, bool bf16, int64_t i) {
  if (bf16) {
    return std::bit_cast<float>(uint32_t{static_cast<const uint16_t*>(params)[i]} << 16);
  }
  return static_cast<const float*>(params)[i];
}

// A packed matrix of logical shape [rows, cols]: weight holds rows * cols * bits / 32
// words, scales and biases rows * cols / group_size values, as bfloat16 bits
// (params_bf16) or float32.
struct PackedMatrix {
  const uint32_t* weight = nullptr;
  const void* scales = nullptr;
  const void* biases = nullptr;
  bool params_bf16 = true;
  int64_t rows = 0;
  int64_t cols = 0;
  int group_size = 64;
  int bits = 4;
};

// out[m, n] = sum_k x[m, k] * W[n, k] (transpose) or sum_k x[m, k] * W[k, n] (not),
// with W the dequantized matrix. x is [m, W.cols] when transposed, [m, W.rows]
// otherwise; out is [m, W.rows] or [m, W.cols]. Accumulates in float32; one row of x
// may be coded as in quantized_matvec_vnni.h.
// REQUIRES: bits in {3, 4, 5, 6, 8}, group_size in {32, 64, 128}, cols % group_size == 0.
void quantized_matmul(const float* x, int64_t m, const PackedMatrix& w, bool transpose, float* out);

}  // namespace tensor::kernels
