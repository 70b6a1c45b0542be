/*
 * Keeps a quantized matrix in one of two states: three separate arrays, or one matrix built from
 * them. replace() is the only place that changes the state, going back to arrays for an update and
 * forward again once every array has been loaded. Reads, products, row lookups and byte counts ask
 * for the matrix first and fall back to the arrays.
 */
#include "model_common/quantized_weights.h"

#include <algorithm>
#include <stdexcept>

#include "model_common/contract.h"
#include "model_common/module.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"

namespace model_common {
namespace {

// The position is shared by get(), replace() and loaded_: 0 is weight, 1 scales, 2 biases.
size_t indexOf(const std::string& name) {
  const auto& all = QuantizedWeights::names();
  const auto it = std::find(all.begin(), all.end(), name);
  if (it == all.end()) {
    throw std::invalid_argument("[QuantizedWeights] no parameter named '" + name + "'");
  }
  return static_cast<size_t>(it - all.begin());
}

}  // namespace

const std::vector<std::string>& QuantizedWeights::names() {
  static const std::vector<std::string> kNames{"weight", "scales", "biases"};
  return kNames;
}

bool QuantizedWeights::isName(const std::string& name) {
  const auto& all = names();
  return std::find(all.begin(), all.end(), name) != all.end();
}

QuantizedWeights::QuantizedWeights(int64_t rows, int64_t cols, int64_t groupSize, int64_t bits)
    : groupSize_(groupSize), bits_(bits) {
  // Has to come before the division by groupSize below.
  if (groupSize <= 0) stopOnContractViolation("quantized layer: group size must be positive");
  if (bits <= 0 || bits > 32) stopOnContractViolation("quantized layer: bits must be in 1..32");
  // With 4096 columns, 4 bits and groups of 64, a row takes 4096 * 4 / 32 = 512 words and has 64
  // scales and 64 biases.
  packedWeightShape_ = {rows, checkedProduct(cols, bits, "quantized layer shape") / 32};
  const tensor::Shape groups{rows, cols / groupSize};
  // The results are dropped; these calls only check that the element counts fit before the
  // placeholders are sized from them.
  checkedProduct(rows, packedWeightShape_[1], "quantized layer shape");
  checkedProduct(rows, groups[1], "quantized layer shape");
  weight_ = zerosPlaceholder(packedWeightShape_, tensor::uint32);
  scales_ = zerosPlaceholder(groups, tensor::bfloat16);
  biases_ = zerosPlaceholder(groups, tensor::bfloat16);
}

tensor::Array QuantizedWeights::get(const std::string& name) const {
  const size_t i = indexOf(name);
  if (!matrix_) return i == 0 ? weight_ : i == 1 ? scales_ : biases_;
  // Even a read of one name asks the matrix for all three arrays.
  const auto [weight, scales, biases] = matrix_->packed();
  return i == 0 ? weight : i == 1 ? scales : biases;
}

void QuantizedWeights::replace(const std::vector<std::pair<std::string, tensor::Array>>& values) {
  // A quantized layer calls this even when only its other parameters change, such as "bias";
  // without the early return the matrix would be unpacked and rebuilt for nothing.
  if (values.empty()) return;
  if (matrix_) {
    // Parameters that are not replaced come back from the matrix.
    if (values.size() < names().size()) std::tie(weight_, scales_, biases_) = matrix_->packed();
    // Comes after the unpacking above, which reads the matrix, and before the new one is built, so
    // the two are not held together.
    matrix_.reset();
  }
  for (const auto& [name, array] : values) {
    const size_t i = indexOf(name);
    (i == 0 ? weight_ : i == 1 ? scales_ : biases_) = array;
    // The flags are never cleared: after the first full load, replacing the scales alone rebuilds
    // the matrix in the same call.
    loaded_[i] = true;
    if (i == 0) packedWeightShape_ = array.shape();
  }
  if (!std::all_of(loaded_.begin(), loaded_.end(), [](bool b) { return b; })) return;
  try {
    // If this throws, matrix_ stays empty and the arrays are kept, so a later replace() can try
    // again.
    matrix_.emplace(weight_, scales_, biases_, groupSize_, bits_);
  } catch (const std::invalid_argument&) {
    return;  // not a matrix together: products on the arrays report the problem
  }
  // Needs the arrays, so it must run before they are emptied below.
  if (matrix_->tiled()) {
    // The tiles hold the values now: the checkpoint's pages need not stay resident.
    for (const tensor::Array* a : {&weight_, &scales_, &biases_}) tensor::release_file_pages(*a);
  }
  // From here weight_ has no useful shape, which is why packedWeightShape_ is kept apart.
  weight_ = scales_ = biases_ = tensor::Array();
}

int64_t QuantizedWeights::memoryBytes() const {
  if (matrix_) return static_cast<int64_t>(matrix_->nbytes());
  return static_cast<int64_t>(weight_.nbytes() + scales_.nbytes() + biases_.nbytes());
}

tensor::Array QuantizedWeights::matmul(const tensor::Array& x) const {
  if (matrix_) return matrix_->matmul(x);
  return tensor::quantized_matmul(x, weight_, scales_, biases_, true, groupSize_, bits_);
}

tensor::Array QuantizedWeights::rows(const tensor::Array& ids) const {
  if (matrix_) return matrix_->dequantize_rows(ids);
  // Taking the packed rows first means that only the requested ones are dequantized. For ids [2,
  // 3] and 64 columns, flat is [6], rows is [6, 64] and the result [2, 3, 64].
  const tensor::Array flat = tensor::flatten(ids);
  tensor::Shape shape = ids.shape();
  const tensor::Array rows =
      tensor::dequantize(tensor::take(weight_, flat, 0), tensor::take(scales_, flat, 0),
                         tensor::take(biases_, flat, 0), groupSize_, bits_);
  shape.push_back(rows.shape(-1));
  return tensor::reshape(rows, shape);
}

}  // namespace model_common
