// Highway kernels of attention_kernels.h, compiled once per SIMD target.
#include "tensor/internal/attention_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "tensor/internal/activation_kernels.h"
#include "tensor/internal/query_attention_bf16.h"
#include "tensor/parallel.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/internal/attention_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/aligned_allocator.h"
#include "hwy/contrib/math/math-inl.h"
#include "hwy/highway.h"
#include "hwy/cache_control.h"
#include "tensor/internal/bf16_vectors-inl.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

using bf16::ToFloat;

// Scratch of n floats: hwy::AllocateAligned rejects empty requests, so empty inputs still
// get a valid buffer.
static hwy::AlignedFreeUniquePtr<float[]> Scratch(size_t n) {
  return hwy::AllocateAligned<float>(std::max<size_t>(n, 1));
}

// Scratch of at least n floats that the calling thread keeps from call to call (a decoding
// step attends once per layer); valid until its next call.
static float* ThreadScratch(size_t n) {
  thread_local hwy::AlignedFreeUniquePtr<float[]> buffer;
  thread_local size_t size = 0;
  if (n > size) {
    buffer = Scratch(n);
    size = n;
  }
  return buffer.get();
}

// Query rows per block of the multi-row path: 8 broadcast-FMA accumulators per key
// vector, and 4 x 4 accumulators per value chunk, within the 16 registers of AVX2.
constexpr size_t kBlockRows = 8;

// Masks scores s[first, end) of row i (of query head h, batch b) in place: -inf where
// not admissible, including the padding from k_len on.
void ApplyMask(const AttentionArgs& a, int64_t b, int64_t h, int64_t i, float* s, int64_t first,
               int64_t end) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  const int64_t base = b * a.mask_strides[0] + h * a.mask_strides[1] + i * a.mask_strides[2];
  const int64_t step = a.mask_strides[3];
  const int64_t keys = std::min(end, a.k_len);
  switch (a.mask_kind) {
    case MaskKind::none:
      break;
    case MaskKind::causal: {
      const int64_t last = i + a.k_len - a.q_len;  // last admissible key
      for (int64_t j = std::max(last + 1, first); j < keys; ++j) s[j] = kNegInf;
      break;
    }
    case MaskKind::additive:
      for (int64_t j = first; j < keys; ++j) s[j] += a.additive_mask[base + j * step];
      break;
    case MaskKind::boolean:
      for (int64_t j = first; j < keys; ++j) {
        if (!a.boolean_mask[base + j * step]) s[j] = kNegInf;
      }
      break;
  }
  for (int64_t j = std::max(keys, first); j < end; ++j) s[j] = kNegInf;
}

// Index of the first true among mask entries [0, limit) (entry j at m[j * step]), or
// limit. Contiguous masks are read 8 bytes at a time.
int64_t FirstTrue(const uint8_t* m, int64_t step, int64_t limit) {
  int64_t j = 0;
  if (step == 1) {
    for (; j + 8 <= limit; j += 8) {
      uint64_t word;
      std::memcpy(&word, m + j, 8);
      if (word != 0) return j + std::countr_zero(word) / 8;  // little-endian: lowest byte first
    }
  }
  for (; j < limit; ++j) {
    if (m[j * step]) return j;
  }
  return limit;
}

// One past the last true among mask entries [floor, end), or floor.
int64_t LastTrue(const uint8_t* m, int64_t step, int64_t floor, int64_t end) {
  int64_t j = end;
  if (step == 1) {
    for (; j - 8 >= floor; j -= 8) {
      uint64_t word;
      std::memcpy(&word, m + j - 8, 8);
      if (word != 0) return j - std::countl_zero(word) / 8;
    }
  }
  for (; j > floor; --j) {
    if (m[(j - 1) * step]) return j;
  }
  return floor;
}

// The keys [first, end) that rows i0 .. i0 + rows - 1 may attend to, widened to whole
// vectors (first == end when none may attend to any). Causal and boolean masks confine a
// block of rows to a band of keys (the encoder's windows, the decoder's past), so the
// rest of the scores and values is never touched.
std::pair<int64_t, int64_t> KeyRange(const AttentionArgs& a, int64_t b, int64_t h, int64_t i0,
                                     int64_t rows, int64_t lanes) {
  int64_t lo = 0, hi = a.k_len;
  if (a.mask_kind == MaskKind::causal) {
    hi = std::clamp<int64_t>(i0 + rows + a.k_len - a.q_len, 0, a.k_len);
  } else if (a.mask_kind == MaskKind::boolean) {
    lo = a.k_len;
    hi = 0;
    const int64_t step = a.mask_strides[3];
    for (int64_t i = i0; i < i0 + rows; ++i) {
      const uint8_t* m =
          a.boolean_mask + b * a.mask_strides[0] + h * a.mask_strides[1] + i * a.mask_strides[2];
      lo = std::min(lo, FirstTrue(m, step, lo));
      hi = std::max(hi, LastTrue(m, step, hi, a.k_len));
    }
  }
  if (lo >= hi) return {0, 0};
  return {lo / lanes * lanes, (hi + lanes - 1) / lanes * lanes};
}

// Turns masked scores s[0, n) (n a multiple of the lanes) into exp(s - max) and returns
// 1 / their sum, or 0 when no key is admissible (every score -inf).
float SoftmaxNumerators(float* s, size_t n) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  VF vmax = hn::Set(df, -std::numeric_limits<float>::infinity());
  for (size_t j = 0; j < n; j += lanes) vmax = hn::Max(vmax, hn::Load(df, s + j));
  const float max = hn::GetLane(hn::MaxOfLanes(df, vmax));
  if (max == -std::numeric_limits<float>::infinity()) {
    std::fill(s, s + n, 0.0f);
    return 0.0f;
  }
  const VF shift = hn::Set(df, max);
  VF sum = hn::Zero(df);
  for (size_t j = 0; j < n; j += lanes) {
    const VF e = hn::Exp(df, hn::Sub(hn::Load(df, s + j), shift));
    hn::Store(e, df, s + j);
    sum = hn::Add(sum, e);
  }
  return 1.0f / hn::GetLane(hn::SumOfLanes(df, sum));
}

// out[r] = norm[r] * sum_j p[r][j] * v[j] for kRows rows of probabilities (row stride
// p_stride) over k_len value rows of value_dim (float32 or bfloat16 bits).
template <size_t kRows, class V>
void WeightedValues(const float* p, size_t p_stride, const float* norm, const V* v,
                    size_t k_len, size_t value_dim, float* out, size_t out_stride) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  constexpr size_t kRowGroup = kRows < 4 ? kRows : 4;
  const size_t full = value_dim / lanes * lanes;
  for (size_t d0 = 0; d0 < full; d0 += 4 * lanes) {
    const size_t vectors = std::min<size_t>(4, (full - d0) / lanes);
    for (size_t r0 = 0; r0 < kRows; r0 += kRowGroup) {
      VF acc[kRowGroup][4];
      for (size_t r = 0; r < kRowGroup; ++r) {
        for (size_t c = 0; c < 4; ++c) acc[r][c] = hn::Zero(df);
      }
      for (size_t j = 0; j < k_len; ++j) {
        const V* vj = v + j * value_dim + d0;
        VF vv[4];
        for (size_t c = 0; c < 4; ++c)
          vv[c] = c < vectors ? bf16::LoadFloats(df, vj + c * lanes) : hn::Zero(df);
        for (size_t r = 0; r < kRowGroup; ++r) {
          const VF pr = hn::Set(df, p[(r0 + r) * p_stride + j]);
          for (size_t c = 0; c < 4; ++c) acc[r][c] = hn::MulAdd(pr, vv[c], acc[r][c]);
        }
      }
      for (size_t r = 0; r < kRowGroup; ++r) {
        const VF nr = hn::Set(df, norm[r0 + r]);
        for (size_t c = 0; c < vectors; ++c) {
          hn::StoreU(hn::Mul(acc[r][c], nr), df, out + (r0 + r) * out_stride + d0 + c * lanes);
        }
      }
    }
  }
  for (size_t d = full; d < value_dim; ++d) {  // columns beyond the last full vector
    for (size_t r = 0; r < kRows; ++r) {
      float sum = 0.0f;
      for (size_t j = 0; j < k_len; ++j) sum += p[r * p_stride + j] * ToFloat(v[j * value_dim + d]);
      out[r * out_stride + d] = sum * norm[r];
    }
  }
}

// Scores of one query row against k rows directly (no transposed copy): for decoding
// steps and leftover rows.
void RowScores(const float* q, const float* k, size_t first, size_t end, size_t head_dim,
               float scale, float* s) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  for (size_t j = first; j < end; ++j) {
    const float* kj = k + j * head_dim;
    VF acc = hn::Zero(df);
    size_t d = 0;
    for (; d + lanes <= head_dim; d += lanes) {
      acc = hn::MulAdd(hn::LoadU(df, q + d), hn::LoadU(df, kj + d), acc);
    }
    float sum = hn::GetLane(hn::SumOfLanes(df, acc));
    for (; d < head_dim; ++d) sum += q[d] * kj[d];
    s[j] = sum * scale;
  }
}

// Scores of kBlockRows query rows against keys [first, end) stored transposed (kt
// [head_dim, padded_len]; first and end multiples of the lanes): each key vector is loaded
// once for all rows. s has rows of padded_len.
void BlockScores(const float* q, const float* kt, size_t padded_len, size_t first, size_t end,
                 size_t head_dim, float scale, float* s) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const VF vscale = hn::Set(df, scale);
  for (size_t j = first; j < end; j += lanes) {
    VF acc[kBlockRows];
    for (size_t r = 0; r < kBlockRows; ++r) acc[r] = hn::Zero(df);
    for (size_t d = 0; d < head_dim; ++d) {
      const VF kv = hn::Load(df, kt + d * padded_len + j);
      for (size_t r = 0; r < kBlockRows; ++r) {
        acc[r] = hn::MulAdd(hn::Set(df, q[r * head_dim + d]), kv, acc[r]);
      }
    }
    for (size_t r = 0; r < kBlockRows; ++r)
      hn::Store(hn::Mul(acc[r], vscale), df, s + r * padded_len + j);
  }
}

// Asks for the cache lines of p[0, n) ahead of their use: at most the first 64 KiB, a
// head of a few hundred cached positions, so that a long cache does not flood the caches.
template <class T>
void Prefetch(const T* p, size_t n) {
  const char* bytes = reinterpret_cast<const char*>(p);
  const size_t size = std::min<size_t>(n * sizeof(T), 64 << 10);
  for (size_t i = 0; i < size; i += 64) hwy::Prefetch(bytes + i);
}

template <class KV>
const KV* KeysOf(const AttentionArgs& a) {
  if constexpr (std::is_same_v<KV, float>) return a.k;
  else return a.k_bf16;
}
template <class KV>
const KV* ValuesOf(const AttentionArgs& a) {
  if constexpr (std::is_same_v<KV, float>) return a.v;
  else return a.v_bf16;
}

// scores[r * stride + j] = scale * (q row r . key j) for kRows query rows (head_dim apart)
// and the k_len keys k (head_dim apart, float32 or bfloat16 bits). Up to four keys share
// each load of the query rows, as many as the vector registers hold sums for.
template <size_t kRows, class KV>
void GroupScores(const float* q, const KV* k, size_t k_len, size_t head_dim, float scale,
                 float* scores, size_t stride) {
  constexpr size_t kKeys = kRows <= 2 ? 4 : kRows <= 4 ? 2 : 1;
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const size_t full = head_dim / lanes * lanes;
  // The scores of keys [j, j + kCount) for every query row.
  const auto score_keys = [&](size_t j, auto count) {
    constexpr size_t kCount = decltype(count)::value;
    VF acc[kRows][kCount];
    for (size_t r = 0; r < kRows; ++r)
      for (size_t c = 0; c < kCount; ++c) acc[r][c] = hn::Zero(df);
    for (size_t d = 0; d < full; d += lanes) {
      VF keys[kCount];
      for (size_t c = 0; c < kCount; ++c) {
        keys[c] = bf16::LoadFloats(df, k + (j + c) * head_dim + d);
      }
      for (size_t r = 0; r < kRows; ++r) {
        const VF qr = hn::LoadU(df, q + r * head_dim + d);
        for (size_t c = 0; c < kCount; ++c) acc[r][c] = hn::MulAdd(qr, keys[c], acc[r][c]);
      }
    }
    for (size_t r = 0; r < kRows; ++r) {
      for (size_t c = 0; c < kCount; ++c) {
        float sum = hn::GetLane(hn::SumOfLanes(df, acc[r][c]));
        const KV* kj = k + (j + c) * head_dim;
        for (size_t d = full; d < head_dim; ++d) sum += q[r * head_dim + d] * ToFloat(kj[d]);
        scores[r * stride + j + c] = sum * scale;
      }
    }
  };
  size_t j = 0;
  for (; j + kKeys <= k_len; j += kKeys) score_keys(j, std::integral_constant<size_t, kKeys>());
  for (; j < k_len; ++j) score_keys(j, std::integral_constant<size_t, 1>());
}

// Attention of a single query position (a decoding step) with every key admissible: the
// kRows query heads that share one key/value head are served together, so each key and
// value row is read once for all of them. An item is one key/value head of one batch row.
// KV is float for a.k and a.v, uint16_t for a.k_bf16 and a.v_bf16.
template <size_t kRows, class KV>
void AttendQueryGroups(const AttentionArgs& a, int64_t capacity) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const size_t k_len = static_cast<size_t>(a.k_len), head_dim = static_cast<size_t>(a.head_dim);
  const size_t value_dim = static_cast<size_t>(a.value_dim);
  const size_t padded_len = (k_len + lanes - 1) / lanes * lanes;
  const int64_t item_cost = static_cast<int64_t>(kRows * k_len * (head_dim + value_dim));
  // bfloat16 queries, keys and values take the bfloat16 dot products where there are some.
  const bool pair_dots = std::is_same_v<KV, uint16_t> && a.q_bf16 != nullptr &&
                         head_dim % 32 == 0 && value_dim % 32 == 0 &&
                         query_attention_bf16_supported();
  const auto run = [&](Ranges& ranges) {
    // The scores, then (for bfloat16 output) the group's rows before their rounding.
    float* scores = ThreadScratch(kRows * padded_len + (a.out_bf16 ? kRows * value_dim : 0));
    float norm[kRows];
    int64_t begin, end;
    while (ranges.next(begin, end)) {
      for (int64_t item = begin; item < end; ++item) {
        const int64_t b = item / a.kv_heads, g = item % a.kv_heads;
        const KV* k = KeysOf<KV>(a) + item * capacity * a.head_dim;
        const KV* v = ValuesOf<KV>(a) + item * capacity * a.value_dim;
        const int64_t first_head = b * a.q_heads + g * static_cast<int64_t>(kRows);
        const float* q = a.q + first_head * a.head_dim;
        float* out = a.out_bf16 ? scores + kRows * padded_len
                                : a.out + first_head * a.value_dim;
        if constexpr (std::is_same_v<KV, uint16_t>) {
          if (pair_dots) {
            query_scores_bf16(a.q_bf16 + first_head * a.head_dim, kRows, k, v, k_len,
                              head_dim, value_dim, a.scale, scores, padded_len);
          }
        }
        if (!pair_dots) {
          // Both short streams are asked for at once, keys first: the keys arrive sooner
          // than the hardware prefetcher would fetch them, and the values (read only after
          // the scores) arrive meanwhile instead of waiting for memory in turn.
          Prefetch(k, k_len * head_dim);
          Prefetch(v, k_len * value_dim);
          GroupScores<kRows>(q, k, k_len, head_dim, a.scale, scores, padded_len);
        }
        for (size_t r = 0; r < kRows; ++r) {
          float* s = scores + r * padded_len;
          std::fill(s + k_len, s + padded_len, -std::numeric_limits<float>::infinity());
          norm[r] = SoftmaxNumerators(s, padded_len);
        }
        if constexpr (std::is_same_v<KV, uint16_t>) {
          if (pair_dots) {
            weighted_values_bf16(scores, kRows, padded_len, norm, v, k_len, value_dim,
                                 out, value_dim);
          }
        }
        if (!pair_dots) {
          WeightedValues<kRows, KV>(scores, padded_len, norm, v, k_len, value_dim, out,
                                    value_dim);
        }
        if (a.out_bf16) round_to_bf16(out, kRows * value_dim, a.out_bf16 + first_head * value_dim);
      }
    }
  };
  if (a.shared_heads != nullptr) return run(*a.shared_heads);
  parallel_ranges(a.batch * a.kv_heads, item_cost, run);
}

// The single-query path for kRows query heads per key/value head, with keys and values of
// the type a holds.
template <size_t kRows>
void AttendQueryGroupsOf(const AttentionArgs& a, int64_t capacity) {
  if (a.k != nullptr) {
    AttendQueryGroups<kRows, float>(a, capacity);
  } else {
    AttendQueryGroups<kRows, uint16_t>(a, capacity);
  }
}

void ScaledDotProductAttention(const AttentionArgs& a) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  const size_t k_len = static_cast<size_t>(a.k_len), head_dim = static_cast<size_t>(a.head_dim);
  const size_t value_dim = static_cast<size_t>(a.value_dim);
  const size_t padded_len = (k_len + lanes - 1) / lanes * lanes;
  const int64_t capacity = a.kv_capacity > 0 ? a.kv_capacity : a.k_len;  // positions per head
  const int64_t group = a.q_heads / a.kv_heads;
  if (single_query_attention(a)) {
    switch (group) {
      case 1:
        return AttendQueryGroupsOf<1>(a, capacity);
      case 2:
        return AttendQueryGroupsOf<2>(a, capacity);
      case 4:
        return AttendQueryGroupsOf<4>(a, capacity);
      case 8:
        return AttendQueryGroupsOf<8>(a, capacity);
      default:
        break;
    }
  }
  const int64_t full_blocks = a.q_len / static_cast<int64_t>(kBlockRows);
  const int64_t row_items = a.q_len - full_blocks * static_cast<int64_t>(kBlockRows);
  // Keys transposed per key/value head, only when some head has a full block of rows.
  hwy::AlignedFreeUniquePtr<float[]> kt;
  if (full_blocks > 0) {
    const size_t heads = static_cast<size_t>(a.batch * a.kv_heads);
    kt = Scratch(heads * head_dim * padded_len);
    parallel_for(static_cast<int64_t>(heads), head_dim * padded_len,
                 [&](int64_t begin, int64_t end) {
                   for (int64_t h = begin; h < end; ++h) {
                     const float* k = a.k + h * capacity * a.head_dim;
                     float* t = kt.get() + h * head_dim * padded_len;
                     for (size_t d = 0; d < head_dim; ++d) {
                       for (size_t j = 0; j < padded_len; ++j)
                         t[d * padded_len + j] = j < k_len ? k[j * head_dim + d] : 0.0f;
                     }
                   }
                 });
  }
  const int64_t items_per_head = full_blocks + row_items;
  // An item is a block of query rows or a single row of one head; the pieces are shared
  // out dynamically, as masks make items cost very different amounts.
  const int64_t item_cost = static_cast<int64_t>(kBlockRows * k_len * (head_dim + value_dim));
  parallel_ranges(a.batch * a.q_heads * items_per_head, item_cost, [&](Ranges& ranges) {
    auto scores = Scratch(kBlockRows * padded_len);
    float norm[kBlockRows];
    int64_t begin, end;
    while (ranges.next(begin, end)) {
      for (int64_t item = begin; item < end; ++item) {
        const int64_t head = item / items_per_head, within = item % items_per_head;
        const int64_t b = head / a.q_heads, h = head % a.q_heads;
        const int64_t kv_head = b * a.kv_heads + h / group;
        const bool block = within < full_blocks;
        const int64_t i0 =
            block ? within * static_cast<int64_t>(kBlockRows)
                  : full_blocks * static_cast<int64_t>(kBlockRows) + (within - full_blocks);
        const size_t rows = block ? kBlockRows : 1;
        const float* q = a.q + (head * a.q_len + i0) * a.head_dim;
        const float* v = a.v + kv_head * capacity * a.value_dim;
        float* out = a.out + (head * a.q_len + i0) * a.value_dim;
        const auto [first, end] =
            KeyRange(a, b, h, i0, static_cast<int64_t>(rows), static_cast<int64_t>(lanes));
        if (first == end) {  // no row may attend to any key
          std::fill(out, out + rows * value_dim, 0.0f);
          continue;
        }
        if (block) {
          BlockScores(q, kt.get() + kv_head * head_dim * padded_len, padded_len, first, end,
                      head_dim, a.scale, scores.get());
        } else {
          RowScores(q, a.k + kv_head * capacity * a.head_dim, first, std::min<size_t>(end, k_len),
                    head_dim, a.scale, scores.get());
        }
        for (size_t r = 0; r < rows; ++r) {
          float* s = scores.get() + r * padded_len;
          ApplyMask(a, b, h, i0 + static_cast<int64_t>(r), s, first, end);
          norm[r] = SoftmaxNumerators(s + first, end - first);
        }
        const float* p = scores.get() + first;
        const float* vf = v + first * value_dim;
        const size_t keys = std::min<size_t>(end, k_len) - first;
        if (block) {
          WeightedValues<kBlockRows>(p, padded_len, norm, vf, keys, value_dim, out, value_dim);
        } else {
          WeightedValues<1>(p, padded_len, norm, vf, keys, value_dim, out, value_dim);
        }
      }
    }
  });
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::kernels {

HWY_EXPORT(ScaledDotProductAttention);

void scaled_dot_product_attention(const AttentionArgs& args) {
  HWY_DYNAMIC_DISPATCH(ScaledDotProductAttention)(args);
}

bool single_query_attention(const AttentionArgs& a) {
  const int64_t group = a.kv_heads > 0 ? a.q_heads / a.kv_heads : 0;
  return a.q_len == 1 && (a.mask_kind == MaskKind::none || a.mask_kind == MaskKind::causal) &&
         (group == 1 || group == 2 || group == 4 || group == 8);
}

}  // namespace tensor::kernels
#endif  // HWY_ONCE
