// Moving packed matrices between the checkpoint layout and the tile layout. At 4 and 8 bits
// both keep the packed words as they are, so this is a transpose of 4-byte words, row tile
// by row tile; at 5 bits each pack of 8 values is split into its low nibbles and its top
// bits.
#include "tensor/internal/quantized_tiles.h"

#include <algorithm>
#include <cstring>

#include "tensor/parallel.h"

namespace tensor::kernels {
namespace {

// Where the pieces of one matrix lie in both layouts.
struct TileGeometry {
  int64_t group_size, groups, row_words, group_words, param_bytes, tile_bytes;
  int bits;
};

TileGeometry geometry(int64_t cols, int group_size, int bits, bool params_bf16) {
  TileGeometry g;
  g.bits = bits;
  g.group_size = group_size;
  g.groups = cols / group_size;
  g.row_words = cols * bits / 32;
  g.group_words = group_size * bits / 32;
  g.param_bytes = params_bf16 ? 2 : 4;
  g.tile_bytes = tile_bytes(group_size, bits, params_bf16);
  return g;
}

// A 5-bit pack (8 values in 5 bytes) spread to one value per byte, and back.
uint64_t spread_pack(const uint8_t* pack) {
  uint64_t bits = 0, values = 0;
  std::memcpy(&bits, pack, 5);
  for (int j = 0; j < 8; ++j) values |= (bits >> (5 * j) & 31) << (8 * j);
  return values;
}

void gather_pack(uint64_t values, uint8_t* pack) {
  uint64_t bits = 0;
  for (int j = 0; j < 8; ++j) bits |= (values >> (8 * j) & 31) << (5 * j);
  std::memcpy(pack, &bits, 5);
}

// Where pack i of a group of tile row r lies in a 5-bit tile, counted from the tile's
// values: the low nibbles as a 4-bit word (byte k: value 2k, then 2k + 1), and the top
// bits of the even and of the odd values as 4 bits each of two mask bytes.
struct FiveBitPlace {
  int64_t word, even_mask, odd_mask;
  int shift;
};

FiveBitPlace five_bit_place(int64_t group_size, int64_t r, int64_t i) {
  const int64_t masks = group_size / 8 * 64 + i * 16 + r / 2;
  return {i * 64 + r * 4, masks, masks + 8, static_cast<int>(r % 2 * 4)};
}

// Fills tile (row tile t, group) from rows [t * kTileRows, rows) of w, at most kTileRows;
// the padding rows of the last tile are zero: zero scales and biases.
void pack_tile(const TileGeometry& g, const PackedMatrix& w, int64_t t, int64_t group,
               uint8_t* tile) {
  std::memset(tile, 0, static_cast<size_t>(g.tile_bytes));
  const int64_t first = t * kTileRows, count = std::min(kTileRows, w.rows - first);
  const auto p = static_cast<size_t>(g.param_bytes);
  const auto* scales = static_cast<const uint8_t*>(w.scales);
  const auto* biases = static_cast<const uint8_t*>(w.biases);
  for (int64_t r = 0; r < count; ++r) {
    const int64_t param = ((first + r) * g.groups + group) * g.param_bytes;
    std::memcpy(tile + r * g.param_bytes, scales + param, p);
    std::memcpy(tile + (kTileRows + r) * g.param_bytes, biases + param, p);
  }
  uint8_t* values = tile + 2 * kTileRows * g.param_bytes;
  const uint32_t* words = w.weight + first * g.row_words + group * g.group_words;
  if (g.bits != 5) {
    // Step by step, so that the tile is written in order.
    for (int64_t i = 0; i < g.group_words; ++i) {
      for (int64_t r = 0; r < count; ++r)
        std::memcpy(values + i * 64 + r * 4, words + r * g.row_words + i, 4);
    }
    return;
  }
  for (int64_t r = 0; r < count; ++r) {
    const auto* row = reinterpret_cast<const uint8_t*>(w.weight + (first + r) * g.row_words);
    for (int64_t i = 0; i < g.group_size / 8; ++i) {
      const uint64_t v = spread_pack(row + (group * g.group_size / 8 + i) * 5);
      uint32_t nibbles = 0, even = 0, odd = 0;
      for (int k = 0; k < 4; ++k) {
        const auto low = static_cast<uint32_t>(v >> (16 * k) & 31);       // value 2k
        const auto high = static_cast<uint32_t>(v >> (16 * k + 8) & 31);  // value 2k + 1
        nibbles |= ((low & 15) | (high & 15) << 4) << (8 * k);
        even |= (low >> 4) << k;
        odd |= (high >> 4) << k;
      }
      const FiveBitPlace at = five_bit_place(g.group_size, r, i);
      std::memcpy(values + at.word, &nibbles, 4);
      values[at.even_mask] = static_cast<uint8_t>(values[at.even_mask] | even << at.shift);
      values[at.odd_mask] = static_cast<uint8_t>(values[at.odd_mask] | odd << at.shift);
    }
  }
}

// Writes row `row` of t to `weight` (its packed words), `scales` and `biases` in the
// checkpoint layout.
void unpack_row(const TileGeometry& g, const TiledMatrix& t, int64_t row, uint8_t* weight,
                uint8_t* scales, uint8_t* biases) {
  const auto p = static_cast<size_t>(g.param_bytes);
  const int64_t r = row % kTileRows;
  for (int64_t group = 0; group < g.groups; ++group) {
    const uint8_t* tile = t.tiles + (row / kTileRows * g.groups + group) * g.tile_bytes;
    std::memcpy(scales + group * g.param_bytes, tile + r * g.param_bytes, p);
    std::memcpy(biases + group * g.param_bytes, tile + (kTileRows + r) * g.param_bytes, p);
    const uint8_t* values = tile + 2 * kTileRows * g.param_bytes;
    if (g.bits != 5) {
      for (int64_t i = 0; i < g.group_words; ++i) {
        std::memcpy(weight + (group * g.group_words + i) * 4, values + i * 64 + r * 4, 4);
      }
      continue;
    }
    for (int64_t i = 0; i < g.group_size / 8; ++i) {
      const FiveBitPlace at = five_bit_place(g.group_size, r, i);
      uint32_t nibbles;
      std::memcpy(&nibbles, values + at.word, 4);
      uint64_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const uint64_t byte = nibbles >> (8 * k) & 0xff;
        const uint64_t low = (byte & 15) | (values[at.even_mask] >> (at.shift + k) & 1) << 4;
        const uint64_t high = (byte >> 4) | (values[at.odd_mask] >> (at.shift + k) & 1) << 4;
        v |= low << (16 * k) | high << (16 * k + 8);
      }
      gather_pack(v, weight + (group * g.group_size / 8 + i) * 5);
    }
  }
}

// The products on the best tile kernel of this processor for ws's bits.
void tiled_matmul_any(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                      void* const* outs, size_t count, Ranges* shared) {
  if (vnni_tiles_supported(ws[0].bits)) {
    return vnni_tiled_matmul(x, bf16, m, ws, outs, count, shared);
  }
  avx2_tiled_matmul(x, bf16, m, ws, outs, count, shared);
}

}  // namespace

TileIndex::TileIndex(const TiledMatrix* ws, size_t count)
    : matrices(count), first_tile(count + 1) {
  for (size_t i = 0; i < count; ++i) {
    first_tile[i + 1] = first_tile[i] + (ws[i].rows + kTileRows - 1) / kTileRows;
  }
}

int64_t row_tiles(const TiledMatrix* ws, size_t count) { return TileIndex(ws, count).total(); }

bool tiles_supported(int bits) { return vnni_tiles_supported(bits) || avx2_tiles_supported(bits); }

void tiled_matmul_many(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count) {
  tiled_matmul_any(x, bf16, m, ws, outs, count, nullptr);
}

void tiled_matmul_part(const void* x, bool bf16, int64_t m, const TiledMatrix* ws,
                       void* const* outs, size_t count, Ranges& tiles) {
  tiled_matmul_any(x, bf16, m, ws, outs, count, &tiles);
}

int64_t tiled_bytes(const PackedMatrix& w) {
  const int64_t tiles = (w.rows + kTileRows - 1) / kTileRows;
  return tiles * (w.cols / w.group_size) * tile_bytes(w.group_size, w.bits, w.params_bf16);
}

void pack_tiles(const PackedMatrix& w, uint8_t* tiles) {
  const TileGeometry g = geometry(w.cols, w.group_size, w.bits, w.params_bf16);
  const int64_t row_tiles = (w.rows + kTileRows - 1) / kTileRows;
  parallel_for(row_tiles, kTileRows * w.cols, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      for (int64_t group = 0; group < g.groups; ++group) {
        pack_tile(g, w, t, group, tiles + (t * g.groups + group) * g.tile_bytes);
      }
    }
  });
}

void unpack_rows(const TiledMatrix& t, const int64_t* rows, int64_t count, uint32_t* weight,
                 void* scales, void* biases) {
  const TileGeometry g = geometry(t.cols, t.group_size, t.bits, t.params_bf16);
  const int64_t param_row = g.groups * g.param_bytes;
  parallel_for(count, t.cols * t.bits / 8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      unpack_row(g, t, rows[i], reinterpret_cast<uint8_t*>(weight + i * g.row_words),
                 static_cast<uint8_t*>(scales) + i * param_row,
                 static_cast<uint8_t*>(biases) + i * param_row);
    }
  });
}

}  // namespace tensor::kernels
