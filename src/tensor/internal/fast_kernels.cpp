// Highway kernels of fast_kernels.h, compiled once per SIMD target.
#include "tensor/internal/fast_kernels.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor/parallel.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/internal/fast_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/aligned_allocator.h"
#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"
#include "tensor/internal/bf16_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

using bf16::ToFloat;

// hwy::AllocateAligned rejects empty requests; empty inputs still get a valid buffer.
hwy::AlignedFreeUniquePtr<float[]> Allocate(size_t n) {
  return hwy::AllocateAligned<float>(std::max<size_t>(n, 1));
}

// The sum of x[0, n), float32 values or bfloat16 bits.
template <class T>
float Sum(const T* x, size_t n) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  VF a0 = hn::Zero(df), a1 = hn::Zero(df);
  size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    a0 = hn::Add(a0, bf16::LoadFloats(df, x + i));
    a1 = hn::Add(a1, bf16::LoadFloats(df, x + i + lanes));
  }
  for (; i + lanes <= n; i += lanes) a0 = hn::Add(a0, bf16::LoadFloats(df, x + i));
  float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(a0, a1)));
  for (; i < n; ++i) sum += ToFloat(x[i]);
  return sum;
}

// sum((x - center)^2)
template <class T>
float SumSquares(const T* x, size_t n, float center) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const VF c = hn::Set(df, center);
  VF a0 = hn::Zero(df), a1 = hn::Zero(df);
  size_t i = 0;
  for (; i + 2 * lanes <= n; i += 2 * lanes) {
    const VF d0 = hn::Sub(bf16::LoadFloats(df, x + i), c);
    const VF d1 = hn::Sub(bf16::LoadFloats(df, x + i + lanes), c);
    a0 = hn::MulAdd(d0, d0, a0);
    a1 = hn::MulAdd(d1, d1, a1);
  }
  for (; i + lanes <= n; i += lanes) {
    const VF d = hn::Sub(bf16::LoadFloats(df, x + i), c);
    a0 = hn::MulAdd(d, d, a0);
  }
  float sum = hn::GetLane(hn::SumOfLanes(df, hn::Add(a0, a1)));
  for (; i < n; ++i) sum += (ToFloat(x[i]) - center) * (ToFloat(x[i]) - center);
  return sum;
}

// out = (x - shift) * factor * weight + bias, weight and bias optional; x, out, weight and
// bias are float32 values or bfloat16 bits (out rounded to nearest even).
template <class T, class W>
void Normalize(const T* x, size_t n, float shift, float factor, const W* weight, const W* bias,
               T* out) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const VF s = hn::Set(df, shift), f = hn::Set(df, factor);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    VF y = hn::Mul(hn::Sub(bf16::LoadFloats(df, x + i), s), f);
    if (weight) y = hn::Mul(y, bf16::LoadFloats(df, weight + i));
    if (bias) y = hn::Add(y, bf16::LoadFloats(df, bias + i));
    bf16::StoreFloats(y, df, out + i);
  }
  float rest[HWY_MAX_BYTES / sizeof(float)];  // fewer than a vector's lanes are left
  for (size_t j = i; j < n; ++j) {
    float y = (ToFloat(x[j]) - shift) * factor;
    if (weight) y *= ToFloat(weight[j]);
    if (bias) y += ToFloat(bias[j]);
    rest[j - i] = y;
  }
  if (i < n) bf16::StoreFewFloats(rest, n - i, out + i);
}

// One row of RMS normalisation: out = x / sqrt(mean(x^2) + eps) * weight.
template <class T, class W>
void RmsNormRow(const T* x, size_t n, const W* weight, float eps, T* out) {
  const float factor = 1.0f / std::sqrt(SumSquares(x, n, 0.0f) / static_cast<float>(n) + eps);
  Normalize<T, W>(x, n, 0.0f, factor, weight, nullptr, out);
}

template <class T, class W>
void RmsNormRows(const T* x, const W* weight, int64_t rows, int64_t dim, float eps, T* out) {
  const size_t n = static_cast<size_t>(dim);
  parallel_for(rows, dim, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) RmsNormRow(x + r * dim, n, weight, eps, out + r * dim);
  });
}

// sum = x + y (rounded to T), then out = the RMS normalisation of sum, row by row.
template <class T>
void AddRmsNormRows(const T* x, const T* y, const T* weight, int64_t rows, int64_t dim,
                    float eps, T* sum, T* out) {
  const DF df;
  const size_t lanes = hn::Lanes(df), n = static_cast<size_t>(dim);
  parallel_for(rows, 2 * dim, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * dim;
      const T* yr = y + r * dim;
      T* sr = sum + r * dim;
      size_t i = 0;
      for (; i + lanes <= n; i += lanes) {
        bf16::StoreFloats(hn::Add(bf16::LoadFloats(df, xr + i), bf16::LoadFloats(df, yr + i)),
                          df, sr + i);
      }
      float rest[HWY_MAX_BYTES / sizeof(float)];  // fewer than a vector's lanes are left
      for (size_t j = i; j < n; ++j) rest[j - i] = ToFloat(xr[j]) + ToFloat(yr[j]);
      if (i < n) bf16::StoreFewFloats(rest, n - i, sr + i);
      RmsNormRow(sr, n, weight, eps, out + r * dim);
    }
  });
}

template <class T, class W>
void LayerNormRows(const T* x, const W* weight, const W* bias, int64_t rows, int64_t dim,
                   float eps, T* out) {
  const size_t n = static_cast<size_t>(dim);
  parallel_for(rows, dim, [&](int64_t begin, int64_t end) {
    for (int64_t r = begin; r < end; ++r) {
      const T* xr = x + r * dim;
      const float mean = Sum(xr, n) / static_cast<float>(dim);
      const float variance = SumSquares(xr, n, mean) / static_cast<float>(dim);
      Normalize(xr, n, mean, 1.0f / std::sqrt(variance + eps), weight, bias, out + r * dim);
    }
  });
}

void RmsNorm(const float* x, const float* weight, int64_t rows, int64_t dim, float eps,
             float* out) {
  RmsNormRows(x, weight, rows, dim, eps, out);
}
void RmsNormBf16(const uint16_t* x, const uint16_t* weight, int64_t rows, int64_t dim, float eps,
                 uint16_t* out) {
  RmsNormRows(x, weight, rows, dim, eps, out);
}
void AddRmsNormBf16(const uint16_t* x, const uint16_t* y, const uint16_t* weight, int64_t rows,
                    int64_t dim, float eps, uint16_t* sum, uint16_t* out) {
  AddRmsNormRows(x, y, weight, rows, dim, eps, sum, out);
}
void LayerNorm(const float* x, const float* weight, const float* bias, int64_t rows, int64_t dim,
               float eps, float* out) {
  LayerNormRows(x, weight, bias, rows, dim, eps, out);
}
void LayerNormBf16(const uint16_t* x, const uint16_t* weight, const uint16_t* bias, int64_t rows,
                   int64_t dim, float eps, uint16_t* out) {
  LayerNormRows(x, weight, bias, rows, dim, eps, out);
}

// base^(-2i / dims) for the pairs i < dims / 2, then zeros up to `stride` values. The
// table of the last (base, dims, stride) is kept per thread: a decoder asks for the same
// one in every layer of every step, and 64 calls of pow cost more than the rotation.
const float* InverseFrequencies(float base, int64_t dims, size_t stride) {
  thread_local float last_base = 0.0f;
  thread_local int64_t last_dims = -1;
  thread_local std::vector<float> table;
  if (base != last_base || dims != last_dims || table.size() != stride) {
    const size_t half = static_cast<size_t>(dims / 2);
    table.assign(stride, 0.0f);
    for (size_t i = 0; i < half; ++i) {
      table[i] = static_cast<float>(
          std::pow(static_cast<double>(base), -2.0 * static_cast<double>(i) / dims));
    }
    last_base = base;
    last_dims = dims;
  }
  return table.data();
}

// cos and sin of the angle of every (position, pair) for `length` positions from offset:
// `stride` values per position, the pairs from dims / 2 on with angle 0. One position's
// stay inline when they fit: a decoding step rotates one position in every call.
class RopeAngles {
 public:
  RopeAngles(int64_t length, int64_t dims, float base, float scale, int64_t offset);
  RopeAngles(const RopeAngles&) = delete;
  RopeAngles& operator=(const RopeAngles&) = delete;

  const float* cosines(int64_t position) const { return cosines_ + position * stride_; }
  const float* sines(int64_t position) const { return sines_ + position * stride_; }

 private:
  static constexpr size_t kInline = 256;
  size_t stride_;
  HWY_ALIGN float inline_cosines_[kInline], inline_sines_[kInline];
  hwy::AlignedFreeUniquePtr<float[]> heap_cosines_, heap_sines_;
  float *cosines_, *sines_;
};

RopeAngles::RopeAngles(int64_t length, int64_t dims, float base, float scale, int64_t offset) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const size_t half = static_cast<size_t>(dims / 2);
  stride_ = (half + lanes - 1) / lanes * lanes;
  const float* inv_freq = InverseFrequencies(base, dims, stride_);
  const size_t size = static_cast<size_t>(length) * stride_;
  if (size <= kInline) {
    cosines_ = inline_cosines_;
    sines_ = inline_sines_;
  } else {
    heap_cosines_ = Allocate(size);
    heap_sines_ = Allocate(size);
    cosines_ = heap_cosines_.get();
    sines_ = heap_sines_.get();
  }
  // The vector Sin and Cos are accurate for angles up to 39000 radians.
  const bool vector_trig = std::abs(static_cast<double>(offset + length) * scale) < 39000.0;
  parallel_for(length, dims, [&](int64_t begin, int64_t end) {
    for (int64_t l = begin; l < end; ++l) {
      const float position = static_cast<float>(offset + l) * scale;
      float* c = cosines_ + l * stride_;
      float* s = sines_ + l * stride_;
      for (size_t i = 0; i < stride_; i += lanes) {
        const VF angle = hn::Mul(hn::Set(df, position), hn::LoadU(df, inv_freq + i));
        if (vector_trig) {
          hn::Store(hn::Cos(df, angle), df, c + i);
          hn::Store(hn::Sin(df, angle), df, s + i);
        } else {
          hn::Store(angle, df, c + i);
          for (size_t t = i; t < i + lanes; ++t) {
            s[t] = std::sin(c[t]);
            c[t] = std::cos(c[t]);
          }
        }
      }
    }
  });
}

// One row of dim features rotated by the angles of its position (c, s), on float32
// values or bfloat16 bits (rotated in float32, rounded to nearest even). o may equal xr:
// each pair is read before it is written.
template <class T>
void RotateRow(const T* xr, int64_t dim, int64_t dims, bool traditional, const float* c,
               const float* s, T* o) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const size_t half = static_cast<size_t>(dims / 2);
  size_t i = 0;
  if (!traditional) {
    for (; i + lanes <= half; i += lanes) {
      const VF x1 = bf16::LoadFloats(df, xr + i), x2 = bf16::LoadFloats(df, xr + half + i);
      const VF ci = hn::Load(df, c + i), si = hn::Load(df, s + i);
      bf16::StoreFloats(hn::MulSub(x1, ci, hn::Mul(x2, si)), df, o + i);
      bf16::StoreFloats(hn::MulAdd(x1, si, hn::Mul(x2, ci)), df, o + half + i);
    }
  }
  // The pairs left (all of them when traditional), a vector's worth of outputs at a time.
  constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);
  for (; i < half;) {
    const size_t count = std::min(half - i, lanes);
    float first[kMaxLanes], second[kMaxLanes];
    for (size_t j = 0; j < count; ++j) {
      const size_t a = traditional ? 2 * (i + j) : i + j;
      const size_t b = traditional ? a + 1 : half + i + j;
      const float x1 = ToFloat(xr[a]), x2 = ToFloat(xr[b]);
      first[j] = x1 * c[i + j] - x2 * s[i + j];
      second[j] = x1 * s[i + j] + x2 * c[i + j];
    }
    if (traditional) {
      float pairs[2 * kMaxLanes] = {};
      for (size_t j = 0; j < count; ++j) {
        pairs[2 * j] = first[j];
        pairs[2 * j + 1] = second[j];
      }
      bf16::StoreFewFloats(pairs, 2 * count, o + 2 * i);
    } else {
      bf16::StoreFewFloats(first, count, o + i);
      bf16::StoreFewFloats(second, count, o + half + i);
    }
    i += count;
  }
  if (o != xr) std::copy(xr + dims, xr + dim, o + dims);
}

template <class T>
void RopeRows(const T* x, int64_t batch, int64_t length, int64_t dim, int64_t dims,
              bool traditional, float base, float scale, int64_t offset, T* out) {
  const RopeAngles angles(length, dims, base, scale, offset);
  parallel_for(batch * length, dim, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      const int64_t l = row % length;
      RotateRow(x + row * dim, dim, dims, traditional, angles.cosines(l), angles.sines(l),
                out + row * dim);
    }
  });
}

// Rows of x [batch, length, heads, dim] RMS-normalised (rounded to T) into their place in
// out [batch, heads, length, dim], then rotated there at position offset + l.
template <class T>
void RmsNormRopeRows(const T* x, const T* weight, const HeadRows& r, T* out) {
  const RopeAngles angles(r.length, r.dims, r.base, r.scale, r.offset);
  const size_t n = static_cast<size_t>(r.dim);
  const int64_t first = r.first_head, heads = (r.last_head > 0 ? r.last_head : r.heads) - first;
  const int64_t out_length = r.out_length > 0 ? r.out_length : r.length;
  parallel_for(r.batch * r.length * heads, 2 * r.dim, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      const int64_t b = row / (r.length * heads), l = row / heads % r.length;
      const int64_t h = first + row % heads;
      T* o = out + ((b * r.heads + h) * out_length + r.out_position + l) * r.dim;
      RmsNormRow(x + ((b * r.length + l) * r.heads + h) * r.dim, n, weight, r.eps, o);
      RotateRow(o, r.dim, r.dims, r.traditional, angles.cosines(l), angles.sines(l), o);
    }
  });
}

void Rope(const float* x, int64_t batch, int64_t length, int64_t dim, int64_t dims,
          bool traditional, float base, float scale, int64_t offset, float* out) {
  RopeRows(x, batch, length, dim, dims, traditional, base, scale, offset, out);
}
void RopeBf16(const uint16_t* x, int64_t batch, int64_t length, int64_t dim, int64_t dims,
              bool traditional, float base, float scale, int64_t offset, uint16_t* out) {
  RopeRows(x, batch, length, dim, dims, traditional, base, scale, offset, out);
}
void RmsNormRopeBf16(const uint16_t* x, const uint16_t* weight, const HeadRows& rows,
                     uint16_t* out) {
  RmsNormRopeRows(x, weight, rows, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::kernels {

HWY_EXPORT(RmsNorm);
HWY_EXPORT(RmsNormBf16);
HWY_EXPORT(AddRmsNormBf16);
HWY_EXPORT(RmsNormRopeBf16);
HWY_EXPORT(LayerNorm);
HWY_EXPORT(LayerNormBf16);
HWY_EXPORT(Rope);
HWY_EXPORT(RopeBf16);

void rms_norm(const float* x, const float* weight, int64_t rows, int64_t dim, float eps,
              float* out) {
  HWY_DYNAMIC_DISPATCH(RmsNorm)(x, weight, rows, dim, eps, out);
}

void rms_norm(const uint16_t* x, const uint16_t* weight, int64_t rows, int64_t dim, float eps,
              uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(RmsNormBf16)(x, weight, rows, dim, eps, out);
}

void add_rms_norm(const uint16_t* x, const uint16_t* y, const uint16_t* weight, int64_t rows,
                  int64_t dim, float eps, uint16_t* sum, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(AddRmsNormBf16)(x, y, weight, rows, dim, eps, sum, out);
}

void rms_norm_rope(const uint16_t* x, const uint16_t* weight, const HeadRows& rows,
                   uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(RmsNormRopeBf16)(x, weight, rows, out);
}

void layer_norm(const float* x, const float* weight, const float* bias, int64_t rows, int64_t dim,
                float eps, float* out) {
  HWY_DYNAMIC_DISPATCH(LayerNorm)(x, weight, bias, rows, dim, eps, out);
}

void layer_norm(const uint16_t* x, const uint16_t* weight, const uint16_t* bias, int64_t rows,
                int64_t dim, float eps, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(LayerNormBf16)(x, weight, bias, rows, dim, eps, out);
}

void rope(const float* x, int64_t batch, int64_t length, int64_t dim, int64_t dims,
          bool traditional, float base, float scale, int64_t offset, float* out) {
  HWY_DYNAMIC_DISPATCH(Rope)(x, batch, length, dim, dims, traditional, base, scale, offset, out);
}

void rope(const uint16_t* x, int64_t batch, int64_t length, int64_t dim, int64_t dims,
          bool traditional, float base, float scale, int64_t offset, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(RopeBf16)(x, batch, length, dim, dims, traditional, base, scale, offset,
                                 out);
}

}  // namespace tensor::kernels
#endif  // HWY_ONCE
