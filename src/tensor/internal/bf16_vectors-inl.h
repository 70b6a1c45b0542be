// Conversions between float32 vectors and bfloat16 bits, compiled into each Highway
// kernel file once per SIMD target: include it after hwy/highway.h in a file that
// foreach_target.h recompiles. Widening is exact; narrowing rounds to nearest even and
// keeps NaN a quiet NaN, as tensor::bfloat16_t does.

// Per-target include guard: the usual Highway toggle.
#if defined(TOLVAN_TENSOR_BF16_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TOLVAN_TENSOR_BF16_VECTORS_INL_H_
#undef TOLVAN_TENSOR_BF16_VECTORS_INL_H_
#else
#define TOLVAN_TENSOR_BF16_VECTORS_INL_H_
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::kernels {
namespace HWY_NAMESPACE {
namespace bf16 {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DU32 = hn::RebindToUnsigned<DF>;
using DU16 = hn::Rebind<uint16_t, DF>;

// The floats that bfloat16 bits stand for.
inline VF Widen(DF df, hn::Vec<DU16> bits) {
  return hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(DU32(), bits)));
}

// bfloat16 bits of v rounded to nearest even; NaN stays a quiet NaN.
inline hn::Vec<DU16> Narrow(VF v) {
  const DU32 du;
  const auto bits = hn::BitCast(du, v);
  const auto odd = hn::And(hn::ShiftRight<16>(bits), hn::Set(du, 1u));
  const auto rounded = hn::ShiftRight<16>(hn::Add(bits, hn::Add(hn::Set(du, 0x7fffu), odd)));
  const auto quiet = hn::Or(hn::ShiftRight<16>(bits), hn::Set(du, 0x40u));
  const auto result = hn::IfThenElse(hn::RebindMask(du, hn::IsNaN(v)), quiet, rounded);
  // Every lane is below 2^16, so the signed narrowing keeps it.
  return hn::DemoteTo(DU16(), hn::BitCast(hn::RebindToSigned<DF>(), result));
}

// A vector of floats from float32 values or bfloat16 bits at p (unaligned).
inline VF LoadFloats(DF df, const float* p) { return hn::LoadU(df, p); }
inline VF LoadFloats(DF df, const uint16_t* p) { return Widen(df, hn::LoadU(DU16(), p)); }

// Stores v at p as float32 values or as bfloat16 bits (unaligned).
inline void StoreFloats(VF v, DF df, float* p) { hn::StoreU(v, df, p); }
inline void StoreFloats(VF v, DF, uint16_t* p) { hn::StoreU(Narrow(v), DU16(), p); }

// The float of one float32 value or bfloat16 bits.
inline float ToFloat(float x) { return x; }
inline float ToFloat(uint16_t bits) { return std::bit_cast<float>(uint32_t{bits} << 16); }

// Stores the n floats in `values` at p, rounded as StoreFloats rounds (a vector at a time
// through a buffer), for the ends of rows that fill no whole vector.
template <class T>
void StoreFewFloats(const float* values, size_t n, T* p) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  for (size_t i = 0; i < n; i += lanes) {
    const size_t count = std::min(lanes, n - i);
    HWY_ALIGN float buffer[HWY_MAX_BYTES / sizeof(float)] = {};
    std::copy(values + i, values + i + count, buffer);
    HWY_ALIGN T stored[HWY_MAX_BYTES / sizeof(float)];
    StoreFloats(hn::Load(df, buffer), df, stored);
    std::copy(stored, stored + count, p + i);
  }
}

}  // namespace bf16
}  // namespace HWY_NAMESPACE
}  // namespace tensor::kernels
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
