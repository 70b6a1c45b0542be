// One pass of products with quantized matrices, shared by the threads of a team
// (parallel.h): the row tiles of all the pass's matrices form one SharedLoop, and each
// thread computes the tiles it takes. For work a team repeats many times over the same
// matrices (a decoding step's layers), so that the pass is laid out once.
#pragma once

#include <cstddef>
#include <vector>

#include "tensor/array.h"
#include "tensor/parallel.h"
#include "tensor/quantized.h"

namespace tensor {

// The products x @ W.T of one input x with each of a list of matrices tiled alike
// (QuantizedMatrix::tiled_alike), as QuantizedMatrix::matmul_many computes them, cut into
// the parts of a team's threads. Made before the team starts and used by one team at a
// time; the matrices must outlive it and stay unchanged (QuantizedMatrix::changes).
class SharedProducts {
 public:
  // Throws std::invalid_argument("[SharedProducts] ...") unless the matrices are tiled alike.
  explicit SharedProducts(std::vector<const QuantizedMatrix*> matrices);

  const std::vector<const QuantizedMatrix*>& matrices() const { return matrices_; }

  // This thread's part of the pass over x ([..., cols] bfloat16 or float32): the row tiles
  // it takes, written into outs[i] ([..., rows of matrix i] in x's dtype, made by the
  // caller and shared by the team). Once every thread of the team has called it, outs hold
  // exactly matmul_many(x, matrices()). Once per round on each thread.
  void compute_part(const Team& team, const Array& x, std::vector<Array>& outs);

  // The first `max_bytes` (or fewer) of what this thread's share of the pass reads, as
  // dealt: what it asks the memory for at the barriers before the pass (Team::barrier).
  ReadAhead share_start(const Team& team, size_t max_bytes) const;

  // Starts another round of the pass, under SharedLoop::reset's conditions.
  void reset() { tiles_.reset(); }

 private:
  std::vector<const QuantizedMatrix*> matrices_;
  SharedLoop tiles_;
};

}  // namespace tensor
