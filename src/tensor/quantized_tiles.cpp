// Moving packed matrices between the checkpoint layout and the tile layout: both keep the
// packed words as they are, so this is a transpose of 4-byte words, row tile by row tile.
#include "tensor/quantized_tiles.h"

#include <cstring>

#include "tensor/parallel.h"

namespace tensor::kernels {
namespace {

// Where the pieces of one matrix lie in both layouts.
struct TileGeometry {
  int64_t tiles, groups, row_words, group_words, param_bytes, tile_bytes;
};

TileGeometry geometry(int64_t rows, int64_t cols, int group_size, int bits, bool params_bf16) {
  TileGeometry g;
  g.tiles = (rows + kTileRows - 1) / kTileRows;
  g.groups = cols / group_size;
  g.row_words = cols * bits / 32;
  g.group_words = group_size * bits / 32;
  g.param_bytes = params_bf16 ? 2 : 4;
  g.tile_bytes = tile_bytes(group_size, bits, params_bf16);
  return g;
}

// Calls move(tile, row, group, r) for every row of every tile, the tiles split among the
// threads; tile is the start of tile (row tile of `row`, group).
template <class Byte, class Move>
void for_each_tile_row(const TileGeometry& g, int64_t rows, Byte* tiles, Move&& move) {
  parallel_for(g.tiles, kTileRows * g.groups * g.tile_bytes, [&](int64_t begin, int64_t end) {
    for (int64_t t = begin; t < end; ++t) {
      for (int64_t group = 0; group < g.groups; ++group) {
        Byte* tile = tiles + (t * g.groups + group) * g.tile_bytes;
        for (int64_t r = 0; r < kTileRows && t * kTileRows + r < rows; ++r) {
          move(tile, t * kTileRows + r, group, r);
        }
      }
    }
  });
}

}  // namespace

int64_t tile_bytes(int group_size, int bits, bool params_bf16) {
  return 2 * kTileRows * (params_bf16 ? 2 : 4) + kTileRows * group_size * bits / 8;
}

int64_t tiled_bytes(const PackedMatrix& w) {
  const TileGeometry g = geometry(w.rows, w.cols, w.group_size, w.bits, w.params_bf16);
  return g.tiles * g.groups * g.tile_bytes;
}

void pack_tiles(const PackedMatrix& w, uint8_t* tiles) {
  const TileGeometry g = geometry(w.rows, w.cols, w.group_size, w.bits, w.params_bf16);
  // The padding rows of the last tile stay zero: zero scales and biases.
  const int64_t last = (g.tiles - 1) * g.groups * g.tile_bytes;
  std::memset(tiles + last, 0, static_cast<size_t>(g.groups * g.tile_bytes));
  const auto* scales = static_cast<const uint8_t*>(w.scales);
  const auto* biases = static_cast<const uint8_t*>(w.biases);
  const size_t p = static_cast<size_t>(g.param_bytes);
  for_each_tile_row(g, w.rows, tiles, [&](uint8_t* tile, int64_t row, int64_t group, int64_t r) {
    const int64_t param = (row * g.groups + group) * g.param_bytes;
    std::memcpy(tile + r * g.param_bytes, scales + param, p);
    std::memcpy(tile + (kTileRows + r) * g.param_bytes, biases + param, p);
    const uint32_t* words = w.weight + row * g.row_words + group * g.group_words;
    uint8_t* steps = tile + 2 * kTileRows * g.param_bytes + r * 4;
    for (int64_t i = 0; i < g.group_words; ++i) std::memcpy(steps + i * 64, words + i, 4);
  });
}

void unpack_tiles(const TiledMatrix& t, uint32_t* weight, void* scales, void* biases) {
  const TileGeometry g = geometry(t.rows, t.cols, t.group_size, t.bits, t.params_bf16);
  const size_t p = static_cast<size_t>(g.param_bytes);
  for_each_tile_row(g, t.rows, t.tiles,
                    [&](const uint8_t* tile, int64_t row, int64_t group, int64_t r) {
                      const int64_t param = (row * g.groups + group) * g.param_bytes;
                      std::memcpy(static_cast<uint8_t*>(scales) + param,
                                  tile + r * g.param_bytes, p);
                      std::memcpy(static_cast<uint8_t*>(biases) + param,
                                  tile + (kTileRows + r) * g.param_bytes, p);
                      uint32_t* words = weight + row * g.row_words + group * g.group_words;
                      const uint8_t* steps = tile + 2 * kTileRows * g.param_bytes + r * 4;
                      for (int64_t i = 0; i < g.group_words; ++i) {
                        std::memcpy(words + i, steps + i * 64, 4);
                      }
                    });
}

}  // namespace tensor::kernels
