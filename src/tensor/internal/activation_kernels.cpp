// Highway kernels of activation_kernels.h, compiled once per SIMD target.
#include "tensor/internal/activation_kernels.h"

#include <algorithm>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/internal/activation_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"
#include "tensor/internal/bf16_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// Exact-form GELU through erfc, as detail::vector_gelu: erfc(z) = t exp(-z^2 + P(t)),
// t = 1 / (1 + z / 2), z = |x| / sqrt 2.
VF GeluVector(DF df, VF x) {
  const VF z = hn::Mul(hn::Abs(x), hn::Set(df, 0.70710678f));
  const VF t = hn::Div(hn::Set(df, 1.0f), hn::MulAdd(hn::Set(df, 0.5f), z, hn::Set(df, 1.0f)));
  VF p = hn::Set(df, 0.17087277f);
  for (const float c : {-0.82215223f, 1.48851587f, -1.13520398f, 0.27886807f, -0.18628806f,
                        0.09678418f, 0.37409196f, 1.00002368f, -1.26551223f}) {
    p = hn::MulAdd(p, t, hn::Set(df, c));
  }
  // Exp is defined down to -104, where its result is already 0.
  const VF exponent = hn::Max(hn::NegMulAdd(z, z, p), hn::Set(df, -104.0f));
  const VF erfc = hn::Mul(t, hn::Exp(df, exponent));
  // 0 once erfc underflows, so that infinite x gives 0 and +inf rather than NaN.
  const VF half_x_erfc =
      hn::IfThenElseZero(hn::Ne(erfc, hn::Zero(df)), hn::Mul(hn::Mul(hn::Set(df, 0.5f), x), erfc));
  return hn::IfThenElse(hn::Lt(x, hn::Zero(df)), half_x_erfc, hn::Sub(x, half_x_erfc));
}

// x / (1 + exp(-x)). Exp is defined on [-104, 88]: above 104 the exponential is already 0
// next to 1, and below -88 the result is below 2^-100 in size, so it is 0 there.
VF SiluVector(DF df, VF x) {
  const VF minus_x = hn::Neg(x);
  const VF e = hn::Exp(df, hn::Min(hn::Max(minus_x, hn::Set(df, -104.0f)), hn::Set(df, 88.0f)));
  const VF y = hn::Div(x, hn::Add(hn::Set(df, 1.0f), e));
  return hn::IfThenZeroElse(hn::Gt(minus_x, hn::Set(df, 88.0f)), y);
}

// out[i] = F(x[i]) for n float32 values; the tail goes through a vector-sized buffer.
template <VF (*F)(DF, VF)>
void Apply(const float* x, size_t n, float* out) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(F(df, hn::LoadU(df, x + i)), df, out + i);
  if (i < n) {
    float buffer[HWY_MAX_BYTES / sizeof(float)] = {};
    std::copy(x + i, x + n, buffer);
    hn::StoreU(F(df, hn::LoadU(df, buffer)), df, buffer);
    std::copy(buffer, buffer + (n - i), out + i);
  }
}

// The same on bfloat16 bits: each value widened exactly, F's result rounded back.
template <VF (*F)(DF, VF)>
void ApplyBf16(const uint16_t* x, size_t n, uint16_t* out) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    bf16::StoreFloats(F(df, bf16::LoadFloats(df, x + i)), df, out + i);
  }
  if (i < n) {
    uint16_t buffer[HWY_MAX_BYTES / sizeof(float)] = {};
    std::copy(x + i, x + n, buffer);
    bf16::StoreFloats(F(df, bf16::LoadFloats(df, buffer)), df, buffer);
    std::copy(buffer, buffer + (n - i), out + i);
  }
}

// Each bfloat16 widened; the values past the last whole vector one by one.
void WidenBf16Values(const uint16_t* x, size_t n, float* out) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) hn::StoreU(bf16::LoadFloats(df, x + i), df, out + i);
  for (; i < n; ++i) out[i] = bf16::ToFloat(x[i]);
}

// Each float rounded to bfloat16, with a partial last vector through a buffer.
void RoundToBf16Values(const float* x, size_t n, uint16_t* out) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) bf16::StoreFloats(hn::LoadU(df, x + i), df, out + i);
  bf16::StoreFewFloats(x + i, n - i, out + i);
}

// out = silu(gate) * up on bfloat16 bits, silu's result rounded to bfloat16 before the
// product as it is when the two are separate operations.
void SiluMultiplyBf16(const uint16_t* gate, const uint16_t* up, size_t n, uint16_t* out) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const auto apply = [&](const uint16_t* g, const uint16_t* u, uint16_t* o) {
    const VF silu = bf16::Widen(df, bf16::Narrow(SiluVector(df, bf16::LoadFloats(df, g))));
    bf16::StoreFloats(hn::Mul(silu, bf16::LoadFloats(df, u)), df, o);
  };
  size_t i = 0;
  for (; i + lanes <= n; i += lanes) apply(gate + i, up + i, out + i);
  if (i < n) {
    uint16_t g[HWY_MAX_BYTES / sizeof(float)] = {}, u[HWY_MAX_BYTES / sizeof(float)] = {};
    std::copy(gate + i, gate + n, g);
    std::copy(up + i, up + n, u);
    apply(g, u, g);
    std::copy(g, g + (n - i), out + i);
  }
}

void Gelu(const float* x, size_t n, float* out) { Apply<GeluVector>(x, n, out); }
void GeluBf16(const uint16_t* x, size_t n, uint16_t* out) { ApplyBf16<GeluVector>(x, n, out); }
void Silu(const float* x, size_t n, float* out) { Apply<SiluVector>(x, n, out); }
void SiluBf16(const uint16_t* x, size_t n, uint16_t* out) { ApplyBf16<SiluVector>(x, n, out); }

}  // namespace HWY_NAMESPACE
}  // namespace tensor::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::kernels {

HWY_EXPORT(Gelu);
HWY_EXPORT(GeluBf16);
HWY_EXPORT(Silu);
HWY_EXPORT(SiluBf16);
HWY_EXPORT(SiluMultiplyBf16);
HWY_EXPORT(WidenBf16Values);
HWY_EXPORT(RoundToBf16Values);

void gelu(const float* x, size_t n, float* out) { HWY_DYNAMIC_DISPATCH(Gelu)(x, n, out); }

void gelu_bf16(const uint16_t* x, size_t n, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(GeluBf16)(x, n, out);
}

void silu(const float* x, size_t n, float* out) { HWY_DYNAMIC_DISPATCH(Silu)(x, n, out); }

void silu_bf16(const uint16_t* x, size_t n, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(SiluBf16)(x, n, out);
}

void silu_multiply_bf16(const uint16_t* gate, const uint16_t* up, size_t n, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(SiluMultiplyBf16)(gate, up, n, out);
}

void widen_bf16(const uint16_t* x, size_t n, float* out) {
  HWY_DYNAMIC_DISPATCH(WidenBf16Values)(x, n, out);
}

void round_to_bf16(const float* x, size_t n, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(RoundToBf16Values)(x, n, out);
}

}  // namespace tensor::kernels
#endif  // HWY_ONCE
