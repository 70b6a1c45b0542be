// One activation row times a 4-, 5- or 8-bit matrix with vpdpbusd, which multiplies 64
// unsigned bytes by 64 signed bytes and adds the products in fours to 16 int32 lanes.
//
// The activations are coded as byte_codes_avx512.h says; step / 256 joins the weight scale
// once per row, and the bias term sum_g bias_g * sum(x_g) starts each row's accumulator. A
// block is 64 bytes of a row's packed words (40 at 5 bits):
// - 4 bits: byte i holds value 2i (low nibble) and 2i + 1 (high nibble), so one mask and
//   one shift-and-mask give the block's 128 values as bytes. It takes four dot products
//   (even and odd values, h and l); int32 lane l sums values 8l .. 8l + 7, which lie in
//   one group, and 256 * dot(q, h) + dot(q, l) is an exact integer below 2^24, so its
//   conversion to float is exact too.
// - 8 bits: byte i is value i. A block of 64 values takes two dot products; lane l sums
//   values 4l .. 4l + 3, and its integer can pass 2^24, so the conversion rounds it by at
//   most 2^-24 of itself.
// - 5 bits: a block is 8 packs of 5 bytes, each holding 8 values in its 40 bits. A byte
//   permute puts pack j in 64-bit lane j, a multishift moves value i of each lane to byte
//   i, and a mask clears the bits of its neighbour; then as at 8 bits, with exact integers.
#include "tensor/internal/quantized_matvec_vnni.h"

#if defined(__x86_64__)

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "tensor/internal/byte_codes_avx512.h"
#include "tensor/internal/row_passes.h"

namespace tensor::kernels {
namespace {

// Bytes and values of a block, and its codes: two bytes per value. At 4 bits the codes are
// h of the even values, h of the odd values, l even, l odd; otherwise h, then l.
template <int kBits>
constexpr size_t kBlockBytes = kBits == 5 ? 40 : 64;
template <int kBits>
constexpr size_t kBlockValues = kBlockBytes<kBits> * 8 / kBits;
template <int kBits>
constexpr size_t kCodeBytes = 2 * kBlockValues<kBits>;
// Rows per pass: eight independent rows keep both dot-product pipes busy and share the
// activation loads; their accumulators stay in registers.
constexpr size_t kRows = 8;
// How far ahead the weights are prefetched, in bytes of rows, and in address order, which
// the hardware prefetchers follow: far ahead into L2, where more misses can be in flight
// than L1 allows, and from there a short way ahead into L1. Measured best of 4 to 48 KiB.
constexpr size_t kFarBytes = 32 << 10;
constexpr size_t kNearBytes = 4 << 10;
// Per-group arrays are padded by one vector so that whole vectors can be read anywhere.
constexpr size_t kPad = 16;

struct RowShape {
  size_t groups, group_size, blocks, row_bytes;
  size_t group_shift;          // log2(group_size)
  size_t stride;               // floats per row of scaled scales: groups + kPad
  size_t full_blocks;          // blocks that lie wholly in the row
  __mmask64 full_bytes;        // the bytes of a block
  __mmask64 last_bytes;        // the bytes of a partial last block
  size_t far_rows, near_rows;  // how many rows ahead the weights are prefetched
};

template <int kBits>
RowShape MakeShape(const PackedMatrix& w) {
  RowShape s;
  const auto cols = static_cast<size_t>(w.cols);
  s.group_size = static_cast<size_t>(w.group_size);
  s.groups = cols / s.group_size;
  s.group_shift = static_cast<size_t>(__builtin_ctzll(s.group_size));
  s.blocks = (cols + kBlockValues<kBits> - 1) / kBlockValues<kBits>;
  s.row_bytes = cols * kBits / 8;
  s.stride = s.groups + kPad;
  s.full_blocks = s.row_bytes / kBlockBytes<kBits>;
  s.far_rows = std::max(kRows, kFarBytes / s.row_bytes);
  s.near_rows = std::max(kRows, kNearBytes / s.row_bytes);
  s.full_bytes = ~__mmask64{0} >> (64 - kBlockBytes<kBits>);
  s.last_bytes = (__mmask64{1} << (s.row_bytes % kBlockBytes<kBits>)) - 1;
  return s;
}

struct CodedActivations {
  std::vector<int8_t> codes;  // kCodeBytes per block, zero past the row
  std::vector<float> steps;   // per group: what one unit of 256 h + l is worth
  std::vector<float> sums;    // per group: the sum of x
};

// Stores the codes h and l of values k .. k + 15 (k a multiple of 16) in their block.
template <int kBits>
TOLVAN_VNNI inline void StoreCodes(__m512i h, __m512i l, size_t k, int8_t* codes) {
  constexpr size_t kValues = kBlockValues<kBits>;
  int8_t* block = codes + k / kValues * kCodeBytes<kBits>;
  if constexpr (kBits == 4) {
    int8_t* pair = block + k % kValues / 2;
    store_even_odd(h, pair, pair + 64);
    store_even_odd(l, pair + 128, pair + 192);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + k % kValues), _mm512_cvtepi32_epi8(h));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(block + kValues + k % kValues),
                     _mm512_cvtepi32_epi8(l));
  }
}

// x coded for the blocks of rows of shape s.
template <int kBits>
TOLVAN_VNNI CodedActivations CodeActivations(const float* x, const RowShape& s) {
  CodedActivations c{std::vector<int8_t>(s.blocks * kCodeBytes<kBits>, 0),
                     std::vector<float>(s.groups + kPad, 0.0f),
                     std::vector<float>(s.groups + kPad, 0.0f)};
  code_groups(x, s.groups, s.group_size, c.steps.data(), c.sums.data(),
              [&](__m512i h, __m512i l, size_t k) TOLVAN_VNNI {
                StoreCodes<kBits>(h, l, k, c.codes.data());
              });
  return c;
}

// Writes row r's scales times the activation steps to scales[0, groups) and returns lanes
// whose sum is the row's bias term sum_g bias_g * sum(x_g).
TOLVAN_VNNI inline __m512 RowParams(const PackedMatrix& w, const RowShape& s, size_t r,
                                    const CodedActivations& x, float* scales) {
  __m512 bias_term = _mm512_setzero_ps();
  for (size_t g = 0; g < s.groups; g += 16) {
    const __mmask16 present =
        g + 16 <= s.groups ? __mmask16{0xffff} : static_cast<__mmask16>((1u << (s.groups - g)) - 1);
    const size_t i = r * s.groups + g;
    const __m512 scale = load_params(w.scales, w.params_bf16, i, present);
    _mm512_storeu_ps(scales + g, _mm512_mul_ps(scale, _mm512_loadu_ps(x.steps.data() + g)));
    bias_term = _mm512_fmadd_ps(load_params(w.biases, w.params_bf16, i, present),
                                _mm512_loadu_ps(x.sums.data() + g), bias_term);
  }
  return bias_term;
}

// The lane sums of a[0..8) as one vector of 8 floats: pairs of rows are interleaved and
// added until each 128-bit chunk holds four rows' partial sums.
TOLVAN_VNNI inline __m512 AddPairs(__m512 u, __m512 v) {
  return _mm512_add_ps(_mm512_unpacklo_ps(u, v), _mm512_unpackhi_ps(u, v));
}

TOLVAN_VNNI inline __m256 SumLanes8(const __m512 (&a)[8]) {
  const __m512 t0 = AddPairs(a[0], a[1]), t1 = AddPairs(a[2], a[3]);
  const __m512 t2 = AddPairs(a[4], a[5]), t3 = AddPairs(a[6], a[7]);
  // Chunk c of u0: rows 0..3 summed over lanes 4c .. 4c + 3; u1 likewise rows 4..7.
  const __m512 u0 = _mm512_add_ps(_mm512_shuffle_ps(t0, t1, 0x44), _mm512_shuffle_ps(t0, t1, 0xee));
  const __m512 u1 = _mm512_add_ps(_mm512_shuffle_ps(t2, t3, 0x44), _mm512_shuffle_ps(t2, t3, 0xee));
  // Chunks (u0 c0 + c2, u0 c1 + c3, u1 c0 + c2, u1 c1 + c3).
  const __m512 v =
      _mm512_add_ps(_mm512_shuffle_f32x4(u0, u1, 0x88), _mm512_shuffle_f32x4(u0, u1, 0xdd));
  const __m512 total = _mm512_add_ps(v, _mm512_shuffle_f32x4(v, v, 0xb1));
  return _mm512_castps512_ps256(_mm512_shuffle_f32x4(total, total, 0x08));
}

// out[r0 + i] for the rows r0 + i, i in kRows..., passed as an index sequence so that every
// row's accumulator is a register from the start. lane_groups maps each int32 lane of a
// block to its group's offset from the block's first group. scales: one stride per row.
template <int kBits, size_t... kRow>
TOLVAN_VNNI __attribute__((always_inline)) inline void DotRows(
    const CodedActivations& x, const PackedMatrix& w, const RowShape& s, __m512i lane_groups,
    size_t r0, float* scales, float* out, std::index_sequence<kRow...>) {
  constexpr size_t kCount = sizeof...(kRow);
  // The words are prefetched block by block below; the hardware misses the parameters.
  const size_t ahead = r0 + s.far_rows;
  if (ahead + kCount <= static_cast<size_t>(w.rows)) {
    const size_t param_bytes = (w.params_bf16 ? 2 : 4) * s.groups;
    for (size_t i = 0; i < kCount * param_bytes; i += 64) {
      _mm_prefetch(static_cast<const char*>(w.scales) + ahead * param_bytes + i, _MM_HINT_T0);
      _mm_prefetch(static_cast<const char*>(w.biases) + ahead * param_bytes + i, _MM_HINT_T0);
    }
  }
  const size_t row_bytes = s.row_bytes, stride = s.stride;
  __m512 acc[kCount] = {RowParams(w, s, r0 + kRow, x, scales + kRow * stride)...};
  const uint8_t* rows = reinterpret_cast<const uint8_t*>(w.weight) + r0 * row_bytes;
  // The bytes of block b * kCount + r of the rows ahead are prefetched with row r of
  // block b.
  const char* far = reinterpret_cast<const char*>(rows + s.far_rows * row_bytes);
  const char* near = reinterpret_cast<const char*>(rows + s.near_rows * row_bytes);
  const int8_t* codes = x.codes.data();
  const __m512i low_nibbles = _mm512_set1_epi8(0x0f), low_five = _mm512_set1_epi8(0x1f);
  // 5 bits: byte k of lane j comes from byte 5j + k of the block, and value i of a lane
  // starts at bit 5i.
  const __m512i pack_bytes = _mm512_set_epi64(
      0x2a29282726252423, 0x2524232221201f1e, 0x201f1e1d1c1b1a19, 0x1b1a191817161514,
      0x161514131211100f, 0x11100f0e0d0c0b0a, 0x0c0b0a0908070605, 0x0706050403020100);
  const __m512i value_bits = _mm512_set1_epi64(0x231e19140f0a0500);
  for (size_t b = 0; b < s.blocks; ++b, codes += kCodeBytes<kBits>, rows += kBlockBytes<kBits>) {
    // 4 bits: h of the even values, h of the odd values, l even, l odd. Otherwise h, l.
    const __m512i c0 = _mm512_loadu_si512(codes), c1 = _mm512_loadu_si512(codes + 64);
    __m512i c2 = _mm512_setzero_si512(), c3 = c2;
    if constexpr (kBits == 4) {
      c2 = _mm512_loadu_si512(codes + 128);
      c3 = _mm512_loadu_si512(codes + 192);
    }
    const __mmask64 present = b < s.full_blocks ? s.full_bytes : s.last_bytes;
    const float* block_scales = scales + ((b * kBlockValues<kBits>) >> s.group_shift);
    const auto row = [&](auto r_constant) TOLVAN_VNNI {
      constexpr size_t r = decltype(r_constant)::value;
      _mm_prefetch(far + (b * kCount + r) * kBlockBytes<kBits>, _MM_HINT_T2);
      _mm_prefetch(near + (b * kCount + r) * kBlockBytes<kBits>, _MM_HINT_T0);
      const __m512i words = _mm512_maskz_loadu_epi8(present, rows + r * row_bytes);
      // 256 dot(q, h) + dot(q, l): the l products join the shifted h sums.
      __m512i dot;
      if constexpr (kBits == 4) {
        const __m512i even = _mm512_and_si512(words, low_nibbles);
        const __m512i odd = _mm512_and_si512(_mm512_srli_epi16(words, 4), low_nibbles);
        dot = _mm512_dpbusd_epi32(_mm512_setzero_si512(), even, c0);
        dot = _mm512_slli_epi32(_mm512_dpbusd_epi32(dot, odd, c1), 8);
        dot = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(dot, even, c2), odd, c3);
      } else {
        __m512i values = words;
        if constexpr (kBits == 5) {
          values = _mm512_and_si512(
              _mm512_multishift_epi64_epi8(value_bits, _mm512_permutexvar_epi8(pack_bytes, words)),
              low_five);
        }
        dot = _mm512_slli_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), values, c0), 8);
        dot = _mm512_dpbusd_epi32(dot, values, c1);
      }
      // A block spans at most four groups: a 16-byte load serves, and it leaves the load
      // ports to the weights. The permute reads only lanes 0 .. 3.
      const __m512 scale = _mm512_permutexvar_ps(
          lane_groups, _mm512_castps128_ps512(_mm_loadu_ps(block_scales + r * stride)));
      acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(dot), scale, acc[r]);
    };
    (row(std::integral_constant<size_t, kRow>()), ...);
  }
  if constexpr (kCount == 8) {
    _mm256_storeu_ps(out + r0, SumLanes8(acc));
  } else {
    ((out[r0 + kRow] = _mm512_reduce_add_ps(acc[kRow])), ...);
  }
}

// What each thread sets up once: its own coded copy of x, made while the first weight
// rows are on their way, and room for the scaled scales of a pass.
struct PassScratch {
  CodedActivations x;
  std::vector<float> scales;
};

template <int kBits>
TOLVAN_VNNI void MatVec(const float* x, const PackedMatrix& w, float* out) {
  const RowShape s = MakeShape<kBits>(w);
  // Lane l of a block's dot product sums kBlockValues / 16 consecutive values.
  alignas(64) int32_t offsets[16];
  for (size_t l = 0; l < 16; ++l) {
    offsets[l] = static_cast<int32_t>(kBlockValues<kBits> / 16 * l / s.group_size);
  }
  const __m512i lane_groups = _mm512_load_si512(offsets);
  for_each_row_pass<kRows>(
      w, static_cast<int64_t>(s.far_rows),
      [&] {
        return PassScratch{CodeActivations<kBits>(x, s), std::vector<float>(kRows * s.stride)};
      },
      [&](int64_t r0, auto rows, PassScratch& scratch) TOLVAN_VNNI {
        DotRows<kBits>(scratch.x, w, s, lane_groups, static_cast<size_t>(r0), scratch.scales.data(),
                       out, std::make_index_sequence<decltype(rows)::value>());
      });
}

}  // namespace

bool matvec_vnni(const float* x, const PackedMatrix& w, float* out) {
  if (!vnni_supported()) return false;
  switch (w.bits) {
    case 4:
      MatVec<4>(x, w, out);
      return true;
    case 5:
      MatVec<5>(x, w, out);
      return true;
    case 8:
      MatVec<8>(x, w, out);
      return true;
    default:
      return false;
  }
}

}  // namespace tensor::kernels

#else  // not x86-64

namespace tensor::kernels {

bool matvec_vnni(const float*, const PackedMatrix&, float*) { return false; }

}  // namespace tensor::kernels

#endif
