// Raw-pointer kernels behind tensor::fast: RMS and layer normalisation, rotary position
// embedding and the norm and rope of per-head rows (attention_kernels.h has the
// attention). Rows are contiguous; the kernels run in parallel on the tensor layer's
// threads, pick the best compiled SIMD target once per call and are thread-safe (rope
// keeps its last table of frequencies per thread).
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
  // Only heads [first_head, last_head) (last_head 0: to the end), written to positions
  // out_position + l of out [batch, heads, out_length, dim] (out_length 0: length).
  int64_t first_head = 0, last_head = 0;
  int64_t out_length = 0, out_position = 0;
};
// On bfloat16 bits: each row of x RMS-normalised (rounded to bfloat16, as rms_norm's
// result), then rotated at position offset + l into out [batch, heads, length, dim]:
// rms_norm, the transposition and rope in one pass. REQUIRES: dims even, dims <= dim;
// out_position + length <= out_length when out_length is given.
void rms_norm_rope(const uint16_t* x, const uint16_t* weight, const HeadRows& rows,
                   uint16_t* out);

}  // namespace tensor::kernels
