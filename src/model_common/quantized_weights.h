// QuantizedWeights: the "weight", "scales" and "biases" of a group-quantized matrix as a
// layer holds them. A logical [rows, cols] matrix with b bits and group size g is stored as
// weight uint32 [rows, cols*b/32] and scales, biases [rows, cols/g] (bfloat16 in
// checkpoints); value = scale*q + bias of its group.
//
// The three start as zero placeholders. Once all three have been replaced (weight loading
// may bring them from different files), they become one tensor::QuantizedMatrix, the form
// the products read fastest, and the arrays themselves are dropped, so the model never
// holds two copies of its weights; reading a parameter afterwards rebuilds it from the
// matrix. Until then products and lookups run on the arrays as they are. Not thread-safe
// while being replaced; reads may run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor/array.h"
#include "tensor/quantized.h"

namespace model_common {

class QuantizedWeights {
 public:
  // The names of the three parameters, in order.
  static const std::vector<std::string>& names();
  // Whether name is one of them.
  static bool isName(const std::string& name);

  // Zero placeholders for a [rows, cols] matrix (scales and biases bfloat16).
  // REQUIRES: groupSize > 0, bits in 1..32, and shapes that fit int64 (the process stops
  // otherwise).
  QuantizedWeights(int64_t rows, int64_t cols, int64_t groupSize, int64_t bits);

  int64_t groupSize() const { return groupSize_; }
  int64_t bits() const { return bits_; }

  // The parameter `name` ("weight", "scales" or "biases").
  tensor::Array get(const std::string& name) const;
  // Replaces some of the three; the others keep their values. Arrays that do not describe
  // a matrix together stay arrays, and products with them throw.
  void replace(const std::vector<std::pair<std::string, tensor::Array>>& values);
  // Bytes held: the arrays, or the matrix made from them.
  int64_t memoryBytes() const;
  // Shape of the current packed weight (the placeholder's until one is loaded).
  const tensor::Shape& packedWeightShape() const { return packedWeightShape_; }

  // x [..., cols] times the matrix transposed: [..., rows] in x's dtype.
  tensor::Array matmul(const tensor::Array& x) const;
  // The float rows at int32 ids of any shape: ids.shape + [cols] in the scales' dtype.
  tensor::Array rows(const tensor::Array& ids) const;
  // The matrix, once made.
  const std::optional<tensor::QuantizedMatrix>& matrix() const { return matrix_; }

 private:
  int64_t groupSize_, bits_;
  tensor::Array weight_, scales_, biases_;  // empty once matrix_ is made
  tensor::Shape packedWeightShape_;
  std::vector<bool> loaded_ = std::vector<bool>(3, false);  // per name: replaced since built
  std::optional<tensor::QuantizedMatrix> matrix_;
};

}  // namespace model_common
