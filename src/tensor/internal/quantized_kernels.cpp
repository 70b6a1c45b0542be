// Highway kernels of quantized_matmul, compiled once per SIMD target.
//
// A packed row is decoded in blocks. For 4 and 8 bits a block is one vector of 32-bit
// words and yields 32/bits vectors: vector j holds value j of every word (one mask or
// shift per vector, see SlotScale). For 3, 5 and 6 bits a block is one pack of 8 values
// (bits bytes) per 64-bit lane, moved into place with lane permutes and shifts, and
// yields 4 vectors of value pairs. The activations are permuted once per call into the
// same order as the decoded values, so that both sides meet lane by lane without
// shuffles. One activation row streams the weights (MatVec; at 4, 5 and 8 bits on
// processors with AVX-512 VNNI and VBMI quantized_matvec_vnni.h instead); several rows
// dequantize 8-row tiles into L1 and run a register-blocked dot kernel over them
// (MatMulTiled).
#include "tensor/internal/quantized_kernels.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "tensor/internal/quantized_matvec_vnni.h"
#include "tensor/internal/row_passes.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/internal/quantized_kernels.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
// Must come after foreach_target.h.
#include "hwy/aligned_allocator.h"
#include "hwy/cache_control.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace tensor::kernels {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;

// 4 and 8 bits: a lane is one 32-bit word. 3, 5 and 6 bits: a 64-bit lane is one pack
// of 8 values (needs two float lanes per vector); the single-lane target gathers.
template <int kBits>
constexpr bool kWordFormat = (kBits == 4 || kBits == 8);
template <int kBits>
constexpr bool kPackFormat = !kWordFormat<kBits> && HWY_TARGET != HWY_SCALAR;

// Room for one block plus what its decoding reads past it: at most one 64-byte vector.
constexpr size_t kTailBytes = 256;

// How one packed row splits into decode blocks on this target.
struct RowLayout {
  size_t lanes;            // float lanes per vector
  size_t vectors;          // vectors per block
  size_t values;           // values per block (lanes * vectors)
  size_t values_per_lane;  // values per float lane: consecutive in words, 4 on average
                           // in packs (two lanes per pack), else 1
  size_t block_bytes;
  size_t blocks;  // blocks per row; the last one may be partial
  size_t row_bytes;
  size_t padded_cols;  // blocks * values
  size_t groups;       // groups per row
  size_t group_size;
};

template <int kBits>
RowLayout MakeLayout(int64_t cols, int group_size) {
  RowLayout s;
  s.lanes = hn::Lanes(DF());
  s.values_per_lane = kWordFormat<kBits> ? 32 / kBits : kPackFormat<kBits> ? 4 : 1;
  s.vectors = kWordFormat<kBits> || kPackFormat<kBits> ? s.values_per_lane
                                                       : std::max<size_t>(1, 8 / s.lanes);
  s.values = s.lanes * s.vectors;
  s.block_bytes = s.values * kBits / 8;
  s.row_bytes = static_cast<size_t>(cols) * kBits / 8;
  s.blocks = (static_cast<size_t>(cols) + s.values - 1) / s.values;
  s.padded_cols = s.blocks * s.values;
  s.group_size = static_cast<size_t>(group_size);
  s.groups = static_cast<size_t>(cols) / s.group_size;
  return s;
}

// Column of the logical row that lane l of decoded vector j of block `block` holds.
// Packs: float lanes 2p and 2p + 1 of vector j hold values 2j and 2j + 1 of pack p.
template <int kBits>
size_t NaturalIndex(const RowLayout& s, size_t block, size_t j, size_t l) {
  if constexpr (kWordFormat<kBits>) return block * s.values + l * s.values_per_lane + j;
  if constexpr (kPackFormat<kBits>) return block * s.values + l / 2 * 8 + 2 * j + l % 2;
  return block * s.values + j * s.lanes + l;
}

// Factor that turns slot j's decoded value into q: for 4 and 8 bits, slot j < 32/bits - 1
// is masked in place (q * 2^(bits*j), exact in float) instead of shifted down, which saves
// an instruction per vector; the top slot is shifted.
template <int kBits>
float SlotScale(size_t j) {
  if constexpr (kWordFormat<kBits>) {
    if (j + 1 < 32 / kBits) return std::ldexp(1.0f, -kBits * static_cast<int>(j));
  }
  return 1.0f;
}

// Slot J of every word, times 2^(bits*J) (the top slot shifted down), as floats. Unrolled
// at compile time so that the masks are constants.
template <int kBits, size_t J>
HWY_INLINE VF DecodeSlot(hn::Vec<DU> words) {
  const DF df;
  const DU du;
  const DI di;
  constexpr uint32_t kMask = ((1u << kBits) - 1u) << (J * kBits);
  if constexpr (J + 1 == 32 / kBits) {
    return hn::ConvertTo(df, hn::BitCast(di, hn::ShiftRight<32 - kBits>(words)));
  } else {
    return hn::ConvertTo(df, hn::BitCast(di, hn::And(words, hn::Set(du, kMask))));
  }
}

#if HWY_TARGET != HWY_SCALAR
// Values 2J and 2J + 1 of every pack in the 64-bit lanes of `packs`, as the low and high
// float lanes of each pair.
template <int kBits, size_t J>
HWY_INLINE VF DecodePackPair(hn::Vec<hn::Repartition<uint64_t, DF>> packs) {
  const hn::Repartition<uint64_t, DF> d64;
  constexpr uint64_t kMask = (1u << kBits) - 1u;
  constexpr int kLow = static_cast<int>(2 * J) * kBits, kHigh = kLow + kBits;
  const auto low = hn::And(hn::ShiftRight<kLow>(packs), hn::Set(d64, kMask));
  // Value 2J + 1 moved to bits 32.. of the lane.
  hn::Vec<decltype(d64)> high;
  if constexpr (kHigh <= 32) {
    high = hn::ShiftLeft<32 - kHigh>(packs);
  } else {
    high = hn::ShiftRight<kHigh - 32>(packs);
  }
  const auto pair = hn::OrAnd(low, high, hn::Set(d64, kMask << 32));
  return hn::ConvertTo(DF(), hn::BitCast(DI(), pair));
}

#endif

// Word and pack formats decode a block from one "unit" vector: the words themselves, or
// every pack moved into its own 64-bit lane. UnitVector<kBits, J> is decoded vector J.
template <int kBits>
constexpr size_t kUnitVectors = kWordFormat<kBits> ? 32 / kBits : 4;

template <int kBits>
HWY_INLINE auto LoadUnit(const uint8_t* block_ptr) {
  if constexpr (kWordFormat<kBits>) {
    return hn::LoadU(DU(), reinterpret_cast<const uint32_t*>(block_ptr));
  } else {
#if HWY_TARGET != HWY_SCALAR
    // Pack p starts at bit 8*bits*p of the block: in 64-bit lane i = bits*p/8 at bit
    // offset o = 8*(bits*p % 8), continued in lane i + 1. Two lane permutes and shifts
    // bring every pack to its own lane; bits from 8*bits on are left over and ignored.
    const hn::Repartition<uint64_t, DF> d64;
    alignas(64) static constexpr int64_t kLane[8] = {0,
                                                     kBits / 8,
                                                     2 * kBits / 8,
                                                     3 * kBits / 8,
                                                     4 * kBits / 8,
                                                     5 * kBits / 8,
                                                     6 * kBits / 8,
                                                     7 * kBits / 8};
    alignas(64) static constexpr int64_t kNextLane[8] = {1,
                                                         kBits / 8 + 1,
                                                         2 * kBits / 8 + 1,
                                                         3 * kBits / 8 + 1,
                                                         4 * kBits / 8 + 1,
                                                         5 * kBits / 8 + 1,
                                                         6 * kBits / 8 + 1,
                                                         7 * kBits / 8 + 1};
    alignas(64) static constexpr uint64_t kOffset[8] = {0,
                                                        8 * (kBits % 8),
                                                        8 * (2 * kBits % 8),
                                                        8 * (3 * kBits % 8),
                                                        8 * (4 * kBits % 8),
                                                        8 * (5 * kBits % 8),
                                                        8 * (6 * kBits % 8),
                                                        8 * (7 * kBits % 8)};
    const auto block = hn::LoadU(d64, reinterpret_cast<const uint64_t*>(block_ptr));
    const auto first = hn::TableLookupLanes(block, hn::SetTableIndices(d64, kLane));
    const auto next = hn::TableLookupLanes(block, hn::SetTableIndices(d64, kNextLane));
    const auto offset = hn::Load(d64, kOffset);
    // next << (64 - o) in two steps so that o = 0 stays a defined shift.
    return hn::Or(first >> offset, hn::ShiftLeft<1>(next) << hn::Sub(hn::Set(d64, 63), offset));
#endif
  }
}

template <int kBits, size_t J, class Unit>
HWY_INLINE VF UnitVector(Unit unit) {
  if constexpr (kWordFormat<kBits>) {
    return DecodeSlot<kBits, J>(unit);
  } else {
#if HWY_TARGET != HWY_SCALAR
    return DecodePackPair<kBits, J>(unit);
#endif
  }
}

template <int kBits, class Unit, class Fn, size_t... J>
HWY_INLINE void DecodeUnit(Unit unit, Fn& fn, std::index_sequence<J...>) {
  (fn(J, UnitVector<kBits, J>(unit)), ...);
}

// Calls fn(j, v) for the vectors j of the block at `block_ptr`, v holding the block's
// values times 1 / SlotScale(j), as floats. Packs read a whole vector from the block's
// start (past its end), the single-lane gather up to 3 bytes past it.
template <int kBits, class Fn>
HWY_INLINE void DecodeBlock(const RowLayout& s, const uint8_t* block_ptr, Fn&& fn) {
  const DF df;
  const DU du;
  const DI di;
  if constexpr (kWordFormat<kBits> || kPackFormat<kBits>) {
    DecodeUnit<kBits>(LoadUnit<kBits>(block_ptr), fn,
                      std::make_index_sequence<kUnitVectors<kBits>>());
  } else {
    const auto mask = hn::Set(du, (1u << kBits) - 1u);
    const auto lane_bits = hn::Mul(hn::Iota(du, 0), hn::Set(du, kBits));
    for (size_t j = 0; j < s.vectors; ++j) {
      const size_t first_bit = j * s.lanes * kBits;
      const auto bits = hn::Add(hn::Set(du, static_cast<uint32_t>(first_bit & 7)), lane_bits);
      const auto* base = reinterpret_cast<const int32_t*>(block_ptr + (first_bit >> 3));
      const auto raw = hn::GatherOffset(di, base, hn::BitCast(di, hn::ShiftRight<3>(bits)));
      const auto q = hn::And(hn::BitCast(du, raw) >> hn::And(bits, hn::Set(du, 7u)), mask);
      fn(j, hn::ConvertTo(df, hn::BitCast(di, q)));
    }
  }
}

// The bytes of block b of a packed row. A block whose reads would leave the row (the
// last one) is copied into the zero-padded `tail` first.
template <int kBits>
HWY_INLINE const uint8_t* BlockBytes(const RowLayout& s, const uint8_t* row, size_t b,
                                     uint8_t* tail) {
  const uint8_t* ptr = row + b * s.block_bytes;
  // Packs and gathers read a few bytes past every block; words only a partial last block.
  // Packs load a whole vector (lanes * 4 bytes) per block of lanes / 2 packs.
  const size_t slack = kWordFormat<kBits>   ? 0
                       : kPackFormat<kBits> ? s.lanes * 4 - s.block_bytes
                                            : 3;
  const size_t needed = (b + 1) * s.block_bytes + slack;
  if (needed <= s.row_bytes) return ptr;
  std::memset(tail, 0, s.block_bytes + slack);
  std::memcpy(tail, ptr, s.row_bytes - b * s.block_bytes);
  return tail;
}

// Per-lane scale or bias of block b: the group each lane's values belong to.
class LaneParams {
 public:
  explicit LaneParams(const RowLayout& s) : s_(s) {
    while ((size_t{1} << group_shift_) < s.group_size) ++group_shift_;  // a power of two
    const size_t values_per_group_lane = s.group_size / s.values_per_lane;
    broadcast_ = values_per_group_lane >= s.lanes;
    std::vector<int32_t> idx(s.lanes);
    for (size_t l = 0; l < s.lanes; ++l) idx[l] = static_cast<int32_t>(l / values_per_group_lane);
    if (!broadcast_) indices_ = hn::SetTableIndices(DF(), idx.data());
  }
  // REQUIRES: params holds s.groups values plus s.lanes of padding.
  HWY_INLINE VF operator()(const float* params, size_t block) const {
    const size_t group = (block * s_.values) >> group_shift_;
    if (broadcast_) return hn::Set(DF(), params[group]);
    return hn::TableLookupLanes(hn::LoadU(DF(), params + group), indices_);
  }

 private:
  const RowLayout& s_;
  int group_shift_ = 0;  // log2(group_size): no division per block
  bool broadcast_ = true;
  decltype(hn::SetTableIndices(DF(), static_cast<const int32_t*>(nullptr))) indices_;
};

// Converts n parameters from bfloat16 bits or float32 to float32, n + lanes of dst
// (the padding zero).
HWY_INLINE void ConvertParams(const void* src, bool bf16, size_t first, size_t n, float* dst) {
  const DF df;
  const DU du;
  const size_t lanes = hn::Lanes(df);
  size_t i = 0;
  if (bf16) {
    const hn::Rebind<uint16_t, DU> d16;
    const auto* p = static_cast<const uint16_t*>(src) + first;
    for (; i + lanes <= n; i += lanes) {
      hn::StoreU(hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(du, hn::LoadU(d16, p + i)))), df,
                 dst + i);
    }
  } else {
    const float* p = static_cast<const float*>(src) + first;
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::LoadU(df, p + i), df, dst + i);
  }
  for (; i < n; ++i) dst[i] = param_at(src, bf16, static_cast<int64_t>(first + i));
  hn::StoreU(hn::Zero(df), df, dst + n);
}

// Converts row r's scales and biases to float (padded with zeros to groups + lanes).
HWY_INLINE void LoadRowParams(const PackedMatrix& w, const RowLayout& s, int64_t r, float* scales,
                              float* biases) {
  const size_t first = static_cast<size_t>(r) * s.groups;
  ConvertParams(w.scales, w.params_bf16, first, s.groups, scales);
  ConvertParams(w.biases, w.params_bf16, first, s.groups, biases);
}

// The sum of x over each group of a row.
std::vector<float> GroupSums(const float* x, const RowLayout& s) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  std::vector<float> sums(s.groups);
  for (size_t g = 0; g < s.groups; ++g) {
    const float* xg = x + g * s.group_size;
    VF acc = hn::Zero(df);
    for (size_t i = 0; i < s.group_size; i += lanes) acc = hn::Add(acc, hn::LoadU(df, xg + i));
    sums[g] = hn::GetLane(hn::SumOfLanes(df, acc));
  }
  return sums;
}

// sum_i a[i] * b[i].
HWY_INLINE float Dot(const float* a, const float* b, size_t n) {
  const DF df;
  const size_t lanes = hn::Lanes(df);
  VF acc = hn::Zero(df);
  size_t i = 0;
  for (; i + lanes <= n; i += lanes)
    acc = hn::MulAdd(hn::LoadU(df, a + i), hn::LoadU(df, b + i), acc);
  float sum = hn::GetLane(hn::SumOfLanes(df, acc));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// x rows [m, cols] -> decoded order [m, padded_cols], zero beyond cols, each value times
// its slot's SlotScale when `slot_scaled`.
template <int kBits>
hwy::AlignedFreeUniquePtr<float[]> PermuteActivations(const float* x, size_t m, size_t cols,
                                                      const RowLayout& s, bool slot_scaled) {
  auto xp = hwy::AllocateAligned<float>(m * s.padded_cols);
  parallel_for(static_cast<int64_t>(m), cols, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      const float* xi = x + i * cols;
      float* out = xp.get() + i * s.padded_cols;
      for (size_t b = 0; b < s.blocks; ++b) {
        for (size_t j = 0; j < s.vectors; ++j) {
          for (size_t l = 0; l < s.lanes; ++l) {
            const size_t k = NaturalIndex<kBits>(s, b, j, l);
            *out++ = k < cols ? xi[k] * (slot_scaled ? SlotScale<kBits>(j) : 1.0f) : 0.0f;
          }
        }
      }
    }
  });
  return xp;
}

// Rows of one activation-row product decoded together: the activation vectors are
// loaded once for all of them, and eight independent rows keep more loads and dot
// chains in flight (measured: 8 beats 2 and 4 by a fifth at 4 bits, though 8 rows of
// accumulators spill a few registers).
constexpr size_t kMatVecRows = 8;
// How far ahead the one-row product prefetches: four groups of rows, which measured best
// against one and two (more than the memory latency at the decode rate).
constexpr size_t kPrefetchRows = 4 * kMatVecRows;

// parts[r][j % 2] += vector j of units[r] * x vector j, for every j (word and pack
// formats).
template <int kBits, size_t kRows, class Unit, size_t... J>
HWY_INLINE void BlockDots(const Unit (&units)[kRows], const float* xb, size_t lanes,
                          VF (&parts)[kRows][2], std::index_sequence<J...>) {
  const DF df;
  const auto slot = [&](auto j_constant) {
    constexpr size_t j = decltype(j_constant)::value;
    const VF xj = hn::Load(df, xb + j * lanes);
    for (size_t r = 0; r < kRows; ++r) {
      parts[r][j & 1] = hn::MulAdd(UnitVector<kBits, j>(units[r]), xj, parts[r][j & 1]);
    }
  };
  (slot(std::integral_constant<size_t, J>()), ...);
}

// out[r] = sum_g scale_g * (q_g . x_g) + bias_g * sum(x_g) for kRows rows from r0, with
// xp the slot-scaled permuted activations and xsum their per-group sums.
template <int kBits, size_t kRows>
HWY_INLINE void MatVecRows(const float* xp, const float* xsum, const PackedMatrix& w,
                           const RowLayout& s, const LaneParams& lane_scales, int64_t r0,
                           float* scales, float* biases, uint8_t* tail, float* out) {
  const DF df;
  const size_t stride = s.groups + s.lanes;
  const auto* weight = reinterpret_cast<const uint8_t*>(w.weight);
  for (size_t r = 0; r < kRows; ++r) {
    LoadRowParams(w, s, r0 + static_cast<int64_t>(r), scales + r * stride, biases + r * stride);
  }
  VF acc[kRows];
  for (size_t r = 0; r < kRows; ++r) acc[r] = hn::Zero(df);
  for (size_t b = 0; b < s.blocks; ++b) {
    // Two partial sums per row and block keep the FMA chains short.
    VF parts[kRows][2];
    for (size_t r = 0; r < kRows; ++r) parts[r][0] = parts[r][1] = hn::Zero(df);
    const float* xb = xp + b * s.values;
    if constexpr (kWordFormat<kBits> || kPackFormat<kBits>) {
      decltype(LoadUnit<kBits>(nullptr)) units[kRows];
      for (size_t r = 0; r < kRows; ++r) {
        const uint8_t* row = weight + (r0 + r) * s.row_bytes;
        // The hardware prefetcher alone leaves memory idle between row groups.
        hwy::Prefetch(row + kPrefetchRows * s.row_bytes + b * s.block_bytes);
        units[r] = LoadUnit<kBits>(BlockBytes<kBits>(s, row, b, tail));
      }
      BlockDots<kBits, kRows>(units, xb, s.lanes, parts,
                              std::make_index_sequence<kUnitVectors<kBits>>());
    } else {
      for (size_t r = 0; r < kRows; ++r) {
        const uint8_t* bytes = BlockBytes<kBits>(s, weight + (r0 + r) * s.row_bytes, b, tail);
        DecodeBlock<kBits>(s, bytes, [&](size_t j, VF q) {
          parts[r][j & 1] = hn::MulAdd(q, hn::Load(df, xb + j * s.lanes), parts[r][j & 1]);
        });
      }
    }
    for (size_t r = 0; r < kRows; ++r) {
      acc[r] = hn::MulAdd(hn::Add(parts[r][0], parts[r][1]), lane_scales(scales + r * stride, b),
                          acc[r]);
    }
  }
  for (size_t r = 0; r < kRows; ++r) {
    out[r0 + static_cast<int64_t>(r)] =
        hn::GetLane(hn::SumOfLanes(df, acc[r])) + Dot(biases + r * stride, xsum, s.groups);
  }
}

// Per-thread buffers of the one-row kernels.
struct RowScratch {
  explicit RowScratch(const RowLayout& s)
      : scales(kMatVecRows * (s.groups + s.lanes)), biases(scales.size()), lane_scales(s) {}
  std::vector<float> scales, biases;  // kMatVecRows rows of groups + lanes
  LaneParams lane_scales;
  alignas(64) uint8_t tail[kTailBytes];
};

// One activation row: streams every packed row once, dequantizing in registers.
template <int kBits>
void MatVec(const float* x, const PackedMatrix& w, const RowLayout& s, float* out) {
  const auto xp = PermuteActivations<kBits>(x, 1, static_cast<size_t>(w.cols), s, true);
  const std::vector<float> xsum = GroupSums(x, s);
  for_each_row_pass<kMatVecRows>(
      w, kPrefetchRows, [&] { return RowScratch(s); },
      [&](int64_t r0, auto rows, RowScratch& scratch) {
        MatVecRows<kBits, decltype(rows)::value>(xp.get(), xsum.data(), w, s, scratch.lane_scales,
                                                 r0, scratch.scales.data(), scratch.biases.data(),
                                                 scratch.tail, out);
      });
}

// Weight rows dequantized together: two 4-row groups of the register-blocked DotTile.
constexpr size_t kTileRows = 8;
// Values of K per pass: a tile of 8 x 1024 floats (32 KiB) stays in the 48 KiB L1 data
// cache while the activation rows stream past it. A multiple of every block size.
constexpr size_t kDepth = 1024;

// out[i, j] (+)= x_i . w_j for kRows activation rows and up to 4 weight rows (cols_valid),
// over len values. 4 x kRows accumulators leave registers for the loads. Not inlined:
// inside the caller's larger body GCC keeps the accumulator array in memory.
template <size_t kRows>
HWY_NOINLINE void DotTile(const float* HWY_RESTRICT x, size_t x_stride, const float* HWY_RESTRICT w,
                          size_t w_stride, size_t len, float* HWY_RESTRICT out, size_t out_stride,
                          size_t cols_valid, bool accumulate) {
  const DF df;
  const size_t n = hn::Lanes(df);
  VF acc[kRows][4];
  for (size_t i = 0; i < kRows; ++i) {
    for (size_t j = 0; j < 4; ++j) acc[i][j] = hn::Zero(df);
  }
  for (size_t k = 0; k < len; k += n) {
    const VF w0 = hn::Load(df, w + k);
    const VF w1 = hn::Load(df, w + w_stride + k);
    const VF w2 = hn::Load(df, w + 2 * w_stride + k);
    const VF w3 = hn::Load(df, w + 3 * w_stride + k);
    for (size_t i = 0; i < kRows; ++i) {
      const VF xi = hn::Load(df, x + i * x_stride + k);
      acc[i][0] = hn::MulAdd(xi, w0, acc[i][0]);
      acc[i][1] = hn::MulAdd(xi, w1, acc[i][1]);
      acc[i][2] = hn::MulAdd(xi, w2, acc[i][2]);
      acc[i][3] = hn::MulAdd(xi, w3, acc[i][3]);
    }
  }
  for (size_t i = 0; i < kRows; ++i) {
    for (size_t j = 0; j < cols_valid; ++j) {
      const float sum = hn::GetLane(hn::SumOfLanes(df, acc[i][j]));
      float& dst = out[i * out_stride + j];
      dst = accumulate ? dst + sum : sum;
    }
  }
}

// Several activation rows: threads take pieces of 8-row weight tiles; per pass over
// kDepth values of K a piece dequantizes each tile once into L1 and runs every activation row
// against it, so the packed weights are decoded once per call.
template <int kBits>
void MatMulTiled(const float* x, size_t m, const PackedMatrix& w, const RowLayout& s, float* out) {
  const DF df;
  const size_t rows = static_cast<size_t>(w.rows);
  const auto xp = PermuteActivations<kBits>(x, m, static_cast<size_t>(w.cols), s, false);
  std::vector<float> slot_scales(s.vectors);
  for (size_t j = 0; j < s.vectors; ++j) slot_scales[j] = SlotScale<kBits>(j);
  const auto* weight = reinterpret_cast<const uint8_t*>(w.weight);
  const size_t tiles = (rows + kTileRows - 1) / kTileRows;
  const auto tile_cost = static_cast<int64_t>(kTileRows * s.padded_cols * m);
  parallel_ranges(static_cast<int64_t>(tiles), tile_cost, [&](Ranges& ranges) {
    auto tile = hwy::AllocateAligned<float>(kTileRows * kDepth);
    std::vector<float> scales(s.groups + s.lanes), biases(s.groups + s.lanes);
    const LaneParams lane_params(s);
    alignas(64) uint8_t tail[kTailBytes];
    int64_t piece_begin, piece_end;
    while (ranges.next(piece_begin, piece_end)) {
      const auto tile_begin = static_cast<size_t>(piece_begin);
      const auto tile_end = static_cast<size_t>(piece_end);
      for (size_t k0 = 0; k0 < s.padded_cols; k0 += kDepth) {
        const size_t len = std::min(kDepth, s.padded_cols - k0);
        for (size_t t = tile_begin; t < tile_end; ++t) {
          const size_t r0 = t * kTileRows;
          const size_t nr = std::min(kTileRows, rows - r0);
          for (size_t r = 0; r < kTileRows; ++r) {
            float* dst = tile.get() + r * kDepth;
            if (r >= nr) {
              std::fill(dst, dst + len, 0.0f);
              continue;
            }
            LoadRowParams(w, s, static_cast<int64_t>(r0 + r), scales.data(), biases.data());
            const uint8_t* row = weight + (r0 + r) * s.row_bytes;
            for (size_t b = k0 / s.values; b < (k0 + len) / s.values; ++b) {
              const VF scale = lane_params(scales.data(), b);
              const VF bias = lane_params(biases.data(), b);
              float* db = dst + b * s.values - k0;
              DecodeBlock<kBits>(s, BlockBytes<kBits>(s, row, b, tail), [&](size_t j, VF q) {
                const VF slot_scale = hn::Mul(scale, hn::Set(df, slot_scales[j]));
                hn::Store(hn::MulAdd(q, slot_scale, bias), df, db + j * s.lanes);
              });
            }
          }
          for (size_t i0 = 0; i0 < m; i0 += 4) {
            const float* xi = xp.get() + i0 * s.padded_cols + k0;
            for (size_t j0 = 0; j0 < nr; j0 += 4) {
              const float* wj = tile.get() + j0 * kDepth;
              float* o = out + i0 * rows + r0 + j0;
              const size_t cols_valid = std::min<size_t>(4, nr - j0);
              const bool acc = k0 > 0;
              switch (std::min<size_t>(4, m - i0)) {
                case 1:
                  DotTile<1>(xi, s.padded_cols, wj, kDepth, len, o, rows, cols_valid, acc);
                  break;
                case 2:
                  DotTile<2>(xi, s.padded_cols, wj, kDepth, len, o, rows, cols_valid, acc);
                  break;
                case 3:
                  DotTile<3>(xi, s.padded_cols, wj, kDepth, len, o, rows, cols_valid, acc);
                  break;
                default:
                  DotTile<4>(xi, s.padded_cols, wj, kDepth, len, o, rows, cols_valid, acc);
                  break;
              }
            }
          }
        }
      }
    }
  });
}

// x [m, rows] times W [rows, cols]: threads take pieces of column chunks; each dequantizes its
// chunk of every W row once and adds it, scaled by x[i, k], into the output rows.
void MatMulNotTransposed(const float* x, size_t m, const PackedMatrix& w, float* out) {
  const DF df;
  const size_t n = hn::Lanes(df);
  const size_t rows = static_cast<size_t>(w.rows), cols = static_cast<size_t>(w.cols);
  const size_t chunk = 256;  // a multiple of every group size
  const size_t row_bytes = cols * static_cast<size_t>(w.bits) / 8;
  const size_t groups = cols / static_cast<size_t>(w.group_size);
  std::fill(out, out + m * cols, 0.0f);
  const auto chunks = static_cast<int64_t>((cols + chunk - 1) / chunk);
  parallel_ranges(chunks, static_cast<int64_t>(chunk * rows * (m + 1)), [&](Ranges& ranges) {
    auto values = hwy::AllocateAligned<float>(chunk);
    int64_t begin, end;
    while (ranges.next(begin, end)) {
      for (int64_t c = begin; c < end; ++c) {
        const size_t c0 = static_cast<size_t>(c) * chunk, len = std::min(chunk, cols - c0);
        for (size_t k = 0; k < rows; ++k) {
          const auto* row = reinterpret_cast<const uint8_t*>(w.weight) + k * row_bytes;
          for (size_t i = 0; i < len; ++i) {
            const size_t col = c0 + i, g = k * groups + col / static_cast<size_t>(w.group_size);
            values[i] =
                param_at(w.scales, w.params_bf16, static_cast<int64_t>(g)) *
                    static_cast<float>(unpack_value(row, static_cast<int64_t>(col), w.bits)) +
                param_at(w.biases, w.params_bf16, static_cast<int64_t>(g));
          }
          for (size_t i = 0; i < m; ++i) {
            const VF xik = hn::Set(df, x[i * rows + k]);
            float* o = out + i * cols + c0;
            size_t j = 0;
            for (; j + n <= len; j += n) {
              hn::StoreU(hn::MulAdd(xik, hn::Load(df, values.get() + j), hn::LoadU(df, o + j)), df,
                         o + j);
            }
            for (; j < len; ++j) o[j] += x[i * rows + k] * values[j];
          }
        }
      }
    }
  });
}

template <int kBits>
void MatMulTransposed(const float* x, size_t m, const PackedMatrix& w, float* out) {
#if HWY_TARGET == HWY_AVX3
  if ((kBits == 4 || kBits == 5 || kBits == 8) && m == 1 && matvec_vnni(x, w, out)) return;
#endif
  const RowLayout s = MakeLayout<kBits>(w.cols, w.group_size);
  if (m == 1) {
    MatVec<kBits>(x, w, s, out);
  } else {
    MatMulTiled<kBits>(x, m, w, s, out);
  }
}

void QuantizedMatmul(const float* x, int64_t m, const PackedMatrix& w, bool transpose, float* out) {
  const size_t rows = static_cast<size_t>(m);
  if (rows == 0) return;
  if (!transpose) return MatMulNotTransposed(x, rows, w, out);
  if (w.cols == 0) return std::fill(out, out + rows * static_cast<size_t>(w.rows), 0.0f);
  switch (w.bits) {
    case 3:
      return MatMulTransposed<3>(x, rows, w, out);
    case 4:
      return MatMulTransposed<4>(x, rows, w, out);
    case 5:
      return MatMulTransposed<5>(x, rows, w, out);
    case 6:
      return MatMulTransposed<6>(x, rows, w, out);
    default:
      return MatMulTransposed<8>(x, rows, w, out);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace tensor::kernels
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace tensor::kernels {

HWY_EXPORT(QuantizedMatmul);

void quantized_matmul(const float* x, int64_t m, const PackedMatrix& w, bool transpose,
                      float* out) {
  HWY_DYNAMIC_DISPATCH(QuantizedMatmul)(x, m, w, transpose, out);
}

}  // namespace tensor::kernels
#endif  // HWY_ONCE
