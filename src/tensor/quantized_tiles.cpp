// Moving packed matrices between the checkpoint layout and the tile layout: both keep the
// packed words as they are, so this is a transpose of 4-byte words, row tile by row tile.
#include "tensor/quantized_tiles.h"

#include <cstring>

#include "tensor/parallel.h"

namespace tensor::kernels {
namespace {

// Where the pieces of one matrix lie in both layouts.
struct TileGeometry {
  int64_t groups, row_words, group_words, param_bytes, tile_bytes;
};

TileGeometry geometry(int64_t cols, int group_size, int bits, bool params_bf16) {
  TileGeometry g;
  g.groups = cols / group_size;
  g.row_words = cols * bits / 32;
  g.group_words = group_size * bits / 32;
  g.param_bytes = params_bf16 ? 2 : 4;
  g.tile_bytes = tile_bytes(group_size, bits, params_bf16);
  return g;
}

// One row in the checkpoint layout: its packed words, scales and biases.
template <class Byte>
struct CheckpointRow {
  Byte* words;
  Byte* scales;
  Byte* biases;
};

// Copies row `row` between the tile layout and `checkpoint`: into the tiles when kToTiles,
// out of them otherwise.
template <bool kToTiles, class TileByte, class RowByte>
void copy_row(const TileGeometry& g, TileByte* tiles, int64_t row,
              CheckpointRow<RowByte> checkpoint) {
  const auto move = [](TileByte* tile_side, RowByte* row_side, int64_t bytes) {
    if constexpr (kToTiles) {
      std::memcpy(tile_side, row_side, static_cast<size_t>(bytes));
    } else {
      std::memcpy(row_side, tile_side, static_cast<size_t>(bytes));
    }
  };
  const int64_t r = row % kTileRows;
  for (int64_t group = 0; group < g.groups; ++group) {
    TileByte* tile = tiles + (row / kTileRows * g.groups + group) * g.tile_bytes;
    const int64_t param = group * g.param_bytes;
    move(tile + r * g.param_bytes, checkpoint.scales + param, g.param_bytes);
    move(tile + (kTileRows + r) * g.param_bytes, checkpoint.biases + param, g.param_bytes);
    TileByte* steps = tile + 2 * kTileRows * g.param_bytes + r * 4;
    RowByte* words = checkpoint.words + group * g.group_words * 4;
    for (int64_t i = 0; i < g.group_words; ++i) move(steps + i * 64, words + i * 4, 4);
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
  // The padding rows of the last tile stay zero: zero scales and biases.
  const int64_t row_tile_bytes = g.groups * g.tile_bytes;
  std::memset(tiles + tiled_bytes(w) - row_tile_bytes, 0, static_cast<size_t>(row_tile_bytes));
  const auto* words = reinterpret_cast<const uint8_t*>(w.weight);
  const auto* scales = static_cast<const uint8_t*>(w.scales);
  const auto* biases = static_cast<const uint8_t*>(w.biases);
  const int64_t param_row = g.groups * g.param_bytes;
  parallel_for(w.rows, w.cols * w.bits / 8, [&](int64_t begin, int64_t end) {
    for (int64_t row = begin; row < end; ++row) {
      copy_row<true>(g, tiles, row,
                     CheckpointRow<const uint8_t>{words + row * g.row_words * 4,
                                                  scales + row * param_row,
                                                  biases + row * param_row});
    }
  });
}

void unpack_rows(const TiledMatrix& t, const int64_t* rows, int64_t count, uint32_t* weight,
                 void* scales, void* biases) {
  const TileGeometry g = geometry(t.cols, t.group_size, t.bits, t.params_bf16);
  const int64_t param_row = g.groups * g.param_bytes;
  parallel_for(count, t.cols * t.bits / 8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      copy_row<false>(g, t.tiles, rows[i],
                      CheckpointRow<uint8_t>{reinterpret_cast<uint8_t*>(weight + i * g.row_words),
                                             static_cast<uint8_t*>(scales) + i * param_row,
                                             static_cast<uint8_t*>(biases) + i * param_row});
    }
  });
}

}  // namespace tensor::kernels
