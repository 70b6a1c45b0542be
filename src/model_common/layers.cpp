/*
 * Provides the linear, normalisation, convolution, embedding and MLP layers, in plain and
 * quantised forms. Constructors set up arrays of the right shape and register them, or their
 * submodules, under string names by address; the call operators later read those same members. The
 * registered addresses are therefore good only while the layer stays where it was built. MLP joins
 * three linear layers and sends two of them through applyLinears(), which uses one batched product
 * when both are quantised.
 */
#include "model_common/layers.h"

#include <algorithm>

#include "model_common/contract.h"
#include "tensor/conv.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace model_common {
namespace {

using tensor::Array;
}  // namespace

// The weight is stored output first: Linear(4, 8, true) has an 8 x 4 weight and a bias of length
// 8.
Linear::Linear(int64_t inputDimensions, int64_t outputDimensions, bool bias)
    : weight_(zerosPlaceholder({outputDimensions, inputDimensions}, tensor::float32)) {
  registerParameter("weight", &weight_);
  // The bias must be given a value before its address is taken, and a layer without one registers
  // no "bias" name at all.
  if (bias) {
    bias_ = zerosPlaceholder({outputDimensions}, tensor::float32);
    registerParameter("bias", &*bias_);
  }
}

Array Linear::operator()(const Array& x) const { return tensor::linear(x, weight_, bias_); }

QuantizedLinear::QuantizedLinear(int64_t inputDimensions, int64_t outputDimensions, bool bias,
                                 int64_t groupSize, int64_t bits)
    : WithQuantizedWeights(outputDimensions, inputDimensions, groupSize, bits) {
  if (bias) {
    bias_ = zerosPlaceholder({outputDimensions}, tensor::bfloat16);
    registerParameter("bias", &*bias_);
  }
}

Array QuantizedLinear::operator()(const Array& x) const {
  Array y = quantizedWeights().matmul(x);
  return bias_ ? tensor::add(y, *bias_) : y;
}

// Applies every layer to the same x and returns the results in the order of `layers`. The batched
// product is all or nothing: it needs each layer to be a QuantizedLinear whose matrix() is
// present. Otherwise each layer runs through its own call operator.
std::vector<Array> applyLinears(const Array& x, const std::vector<const LinearLayer*>& layers) {
  std::vector<const tensor::QuantizedMatrix*> matrices;
  for (const LinearLayer* layer : layers) {
    const auto* quantized = dynamic_cast<const QuantizedLinear*>(layer);
    if (!quantized || !quantized->quantizedWeights().matrix()) break;
    matrices.push_back(&*quantized->quantizedWeights().matrix());
  }
  std::vector<Array> out;
  // The loop above stops at the first layer that does not qualify, so a shorter list signals a
  // mix. For a quantised layer followed by a plain one, 1 != 2, and the collected matrix is
  // ignored.
  if (matrices.size() != layers.size()) {
    for (const LinearLayer* layer : layers) out.push_back((*layer)(x));
    return out;
  }
  out = tensor::QuantizedMatrix::matmul_many(x, matrices);
  for (size_t i = 0; i < layers.size(); ++i) {
    // The static_cast relies on the equal sizes checked above, which mean that every layer passed
    // the dynamic_cast. The bias is added here because matmul_many bypasses the layers' own call
    // operators.
    const auto& bias = static_cast<const QuantizedLinear*>(layers[i])->bias();
    if (bias) out[i] = tensor::add(out[i], *bias);
  }
  return out;
}

std::unique_ptr<QuantizedLinear> preQuantized(int64_t inputDimensions, int64_t outputDimensions,
                                              bool bias, int64_t groupSize, int64_t bits) {
  auto layer =
      std::make_unique<QuantizedLinear>(inputDimensions, outputDimensions, bias, groupSize, bits);
  // Freezing happens here and not in the QuantizedLinear constructor, so a layer constructed
  // directly is not frozen by it.
  layer->freeze();
  return layer;
}

std::unique_ptr<LinearLayer> makeMaybeQuantizedLinear(int64_t inputDimensions,
                                                      int64_t outputDimensions, bool bias,
                                                      int64_t groupSize, int64_t bits) {
  // A bits value of 0 or less selects the plain layer, and groupSize is then ignored.
  if (bits <= 0) return std::make_unique<Linear>(inputDimensions, outputDimensions, bias);
  return preQuantized(inputDimensions, outputDimensions, bias, groupSize, bits);
}

// A scale of one and a shift of zero make the layer a bare normalisation until other values are
// put in.
LayerNorm::LayerNorm(int64_t dimensions, float eps)
    : weight_(tensor::ones({dimensions})), bias_(tensor::zeros({dimensions})), eps_(eps) {
  registerParameter("weight", &weight_);
  registerParameter("bias", &bias_);
}

Array LayerNorm::operator()(const Array& x) const {
  return tensor::fast::layer_norm(x, weight_, bias_, eps_);
}

RMSNorm::RMSNorm(int64_t dimensions, float eps) : weight_(tensor::ones({dimensions})), eps_(eps) {
  registerParameter("weight", &weight_);
}

Array RMSNorm::operator()(const Array& x) const { return tensor::fast::rms_norm(x, weight_, eps_); }

// Kernels are square and the weight has its input channels last: Conv2d(3, 16, 5, ...) has the
// shape {16, 5, 5, 3}. The one stride and the one padding apply to both spatial axes.
Conv2d::Conv2d(int64_t inChannels, int64_t outChannels, int kernelSize, int stride, int padding,
               bool bias)
    : weight_(zerosPlaceholder({outChannels, kernelSize, kernelSize, inChannels}, tensor::float32)),
      stride_(stride),
      padding_(padding) {
  registerParameter("weight", &weight_);
  if (bias) {
    bias_ = zerosPlaceholder({outChannels}, tensor::float32);
    registerParameter("bias", &*bias_);
  }
}

Array Conv2d::operator()(const Array& x) const {
  const Array y = tensor::conv2d(x, weight_, {stride_, stride_}, {padding_, padding_});
  // Casting the bias to y's dtype gives both operands the same type, so a float32 bias does not
  // widen a lower-precision result.
  return bias_ ? tensor::add(y, tensor::astype(*bias_, y.dtype())) : y;
}

Embedding::Embedding(int64_t embeddingCount, int64_t dimensions)
    : weight_(zerosPlaceholder({embeddingCount, dimensions}, tensor::float32)) {
  registerParameter("weight", &weight_);
}

// Selects along axis 0, so each id is replaced by its row of `dimensions` values.
Array Embedding::operator()(const Array& ids) const { return tensor::take(weight_, ids, 0); }

// Reuses the embedding table as an output projection: its embeddingCount x dimensions shape is
// that of a Linear weight with embeddingCount outputs, so each vector in x gets one score per
// embedding.
Array Embedding::asLinear(const Array& x) const { return tensor::linear(x, weight_); }

// The sizes go to the base class unswapped, as the table has one row per embedding; rows() then
// looks ids up and matmul() projects onto the same table.
PreQuantizedEmbedding::PreQuantizedEmbedding(int64_t embeddingCount, int64_t dimensions,
                                             int64_t groupSize, int64_t bits)
    : WithQuantizedWeights(embeddingCount, dimensions, groupSize, bits),
      embeddingCount_(embeddingCount),
      dimensions_(dimensions) {
  freeze();
}

Array PreQuantizedEmbedding::operator()(const Array& ids) const {
  return quantizedWeights().rows(ids);
}

Array PreQuantizedEmbedding::asLinear(const Array& x) const { return quantizedWeights().matmul(x); }

MLP::MLP(int64_t hiddenSize, int64_t intermediateSize)
    : MLP(std::make_unique<Linear>(hiddenSize, intermediateSize, false),
          std::make_unique<Linear>(hiddenSize, intermediateSize, false),
          std::make_unique<Linear>(intermediateSize, hiddenSize, false)) {}

// Takes ownership of the three layers and registers the raw pointers, which stay valid as long as
// the members hold them. REQUIRES: none is null, since the call operator dereferences all three.
MLP::MLP(std::unique_ptr<LinearLayer> gate, std::unique_ptr<LinearLayer> up,
         std::unique_ptr<LinearLayer> down)
    : gateProj_(std::move(gate)), upProj_(std::move(up)), downProj_(std::move(down)) {
  registerModule("gate_proj", gateProj_.get());
  registerModule("up_proj", upProj_.get());
  registerModule("down_proj", downProj_.get());
}

Array MLP::operator()(const Array& x) const {
  // Both projections read the same x, which is what lets them share a product. The list order
  // matters: index 0 is the gate and index 1 the up projection, the order in which silu_multiply
  // receives them.
  const std::vector<Array> gateAndUp = applyLinears(x, {gateProj_.get(), upProj_.get()});
  return (*downProj_)(tensor::fast::silu_multiply(gateAndUp[0], gateAndUp[1]));
}

// With bits of 0 or less all three layers come out as plain Linear ones, just as in the MLP
// constructor that takes sizes.
QuantizedMLP::QuantizedMLP(int64_t hiddenSize, int64_t intermediateSize, int64_t groupSize,
                           int64_t bits)
    : MLP(makeMaybeQuantizedLinear(hiddenSize, intermediateSize, false, groupSize, bits),
          makeMaybeQuantizedLinear(hiddenSize, intermediateSize, false, groupSize, bits),
          makeMaybeQuantizedLinear(intermediateSize, hiddenSize, false, groupSize, bits)) {}

}  // namespace model_common
