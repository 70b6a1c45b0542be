// Moving packed matrices between the checkpoint layout and the tile layout. At 4 and 8 bits
// both keep the packed words as they are, so this is a transpose of 4-byte words, row tile
// by row tile; at 5 bits each value is split into its low nibble and its top bit.
#include "tensor/quantized_tiles.h"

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

// Where value v of a group of tile row r lies in a 5-bit tile, counted from the tile's
// values: its low four bits in a nibble, as at 4 bits, and its top bit in a mask byte.
struct FiveBitPlace {
  int64_t nibble_byte;
  int nibble_shift;
  int64_t bit_byte;
  int bit;
};

FiveBitPlace five_bit_place(int64_t group_size, int64_t r, int64_t v) {
  const int64_t step = v / 8, odd = v % 2, byte = r * 4 + v % 8 / 2;
  return {step * 64 + byte, static_cast<int>(odd * 4),
          group_size / 8 * 64 + step * 16 + odd * 8 + byte / 8, static_cast<int>(byte % 8)};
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
    for (int64_t v = 0; v < g.group_size; ++v) {
      const uint32_t q = unpack_value(row, group * g.group_size + v, 5);
      const FiveBitPlace at = five_bit_place(g.group_size, r, v);
      values[at.nibble_byte] =
          static_cast<uint8_t>(values[at.nibble_byte] | (q & 15) << at.nibble_shift);
      values[at.bit_byte] = static_cast<uint8_t>(values[at.bit_byte] | (q >> 4) << at.bit);
    }
  }
}

// Writes row `row` of t to `weight` (its packed words, zeroed beforehand), `scales` and
// `biases` in the checkpoint layout.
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
    for (int64_t v = 0; v < g.group_size; ++v) {
      const FiveBitPlace at = five_bit_place(g.group_size, r, v);
      pack_value(weight, group * g.group_size + v, 5,
                 (values[at.nibble_byte] >> at.nibble_shift & 15u) |
                     (values[at.bit_byte] >> at.bit & 1u) << 4);
    }
  }
}

}  // namespace

int64_t tile_bytes(int group_size, int bits, bool params_bf16) {
  return 2 * kTileRows * (params_bf16 ? 2 : 4) + kTileRows * group_size * bits / 8;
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
