// Highway kernels of search_kernels.h, compiled once per SIMD target.
#include "tensor/internal/search_kernels.h"

#include <algorithm>
#include <cmath>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/internal/search_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/highway.h"
#include "tensor/internal/bf16_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

// -inf as float32, and as bfloat16 bits.
template <class T>
constexpr T kMinusInfinity = -INFINITY;
template <>
constexpr uint16_t kMinusInfinity<uint16_t> = 0xff80;

// The values of one vector at p as float32, with `count` (at most a vector) of them read
// and -inf in the lanes past them.
template <class T>
VF LoadValues(DF df, const T* p, size_t count) {
  if (count == hn::Lanes(df)) return bf16::LoadFloats(df, p);
  T buffer[HWY_MAX_BYTES / sizeof(float)];
  std::fill(buffer, buffer + hn::Lanes(df), kMinusInfinity<T>);
  std::copy(p, p + count, buffer);
  return bf16::LoadFloats(df, buffer);
}

// Chunks of values: the largest of each is found with vector maxima (NaN lanes count as
// -inf), and the first chunk whose largest beats every earlier chunk's is searched for
// the first lane equal to it. T is float or uint16_t (bfloat16 bits).
template <class T>
size_t FirstMaximum(const T* x, size_t n) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const VF minus_infinity = hn::Set(df, -INFINITY);
  const size_t chunk = 64 * lanes;
  float best = -INFINITY;
  size_t best_chunk = n;
  for (size_t c = 0; c < n; c += chunk) {
    const size_t end = std::min(n, c + chunk);
    VF largest = minus_infinity;
    for (size_t i = c; i < end; i += lanes) {
      const VF v = LoadValues(df, x + i, std::min(lanes, end - i));
      largest = hn::Max(largest, hn::IfThenElse(hn::IsNaN(v), minus_infinity, v));
    }
    const float top = hn::GetLane(hn::MaxOfLanes(df, largest));
    if (top > best) {
      best = top;
      best_chunk = c;
    }
  }
  if (best_chunk == n) return 0;
  const VF target = hn::Set(df, best);
  for (size_t i = best_chunk;; i += lanes) {
    const intptr_t lane =
        hn::FindFirstTrue(df, hn::Eq(LoadValues(df, x + i, std::min(lanes, n - i)), target));
    if (lane >= 0) return i + static_cast<size_t>(lane);
  }
}

size_t FirstMaximumF32(const float* x, size_t n) { return FirstMaximum(x, n); }
size_t FirstMaximumBf16(const uint16_t* x, size_t n) { return FirstMaximum(x, n); }

}  // namespace HWY_NAMESPACE
}  // namespace tensor::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::kernels {

HWY_EXPORT(FirstMaximumF32);
HWY_EXPORT(FirstMaximumBf16);

size_t first_maximum(const float* x, size_t n) {
  return HWY_DYNAMIC_DISPATCH(FirstMaximumF32)(x, n);
}

size_t first_maximum_bf16(const uint16_t* x, size_t n) {
  return HWY_DYNAMIC_DISPATCH(FirstMaximumBf16)(x, n);
}

}  // namespace tensor::kernels
#endif  // HWY_ONCE
