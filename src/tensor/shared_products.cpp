/*
 * Lays the row tiles of several matrices out as one shared loop at construction. Each thread then
 * draws tile ranges from that loop and computes just those, while the read-ahead asks the same
 * loop where the thread's share begins.
 */
#include "tensor/shared_products.h"

#include <algorithm>
#include <span>
#include <utility>

#include "tensor/internal/ops_common.h"
#include "tensor/internal/quantized_tiles.h"

namespace tensor {
namespace {

// The matrices, once checked to be tiled alike.
std::vector<const QuantizedMatrix*> tiled_alike(std::vector<const QuantizedMatrix*> matrices) {
  if (!QuantizedMatrix::tiled_alike(matrices)) {
    detail::throw_invalid("SharedProducts", "needs matrices tiled alike");
  }
  return matrices;
}

}  // namespace

// tiles_ is built from matrices_, since the parameter is already moved from, so matrices_ must
// stay declared before tiles_.
SharedProducts::SharedProducts(std::vector<const QuantizedMatrix*> matrices)
    : matrices_(tiled_alike(std::move(matrices))),
      tiles_(QuantizedMatrix::row_tiles(matrices_), kernels::kTileRows * matrices_[0]->cols()) {}

void SharedProducts::compute_part(const Team& team, const Array& x, std::vector<Array>& outs) {
  Ranges mine = tiles_.ranges(team);
  QuantizedMatrix::matmul_part(x, matrices_, outs, mine);
}

ReadAhead SharedProducts::share_start(const Team& team, size_t max_bytes) const {
  const std::span<const uint8_t> bytes =
      QuantizedMatrix::tile_bytes_from(matrices_, tiles_.share_start(team));
  return {bytes.data(), bytes.data() + std::min(bytes.size(), max_bytes)};
}

}  // namespace tensor
