// The standard layers the models are built from, on the Module tree of module.h: dense and
// group-quantized linear layers, layer and RMS norms, a channels-last 2-D convolution,
// float and quantized embeddings, and the SiLU-gated MLP.
//
// Parameters start as zero placeholders (norm weights as ones) of the declared shapes and
// are replaced by weight loading (weight_appliers.h). Like every array operation, a call
// with parameters of the wrong shape throws std::invalid_argument at that call. A layer is
// read-only once filled: calls may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model_common/module.h"
#include "model_common/quantized_weights.h"
#include "tensor/array.h"
#include "tensor/random.h"

namespace model_common {

// A layer y = x W^T (+ b) over the last axis; the interface of dense and quantized linear
// layers, so that blocks can hold either.
class LinearLayer : public Module {
 public:
  virtual tensor::Array operator()(const tensor::Array& x) const = 0;
};

// A module whose "weight", "scales" and "biases" are one QuantizedWeights (Base is Module
// or a subclass); its other parameters are registered slots as usual.
template <class Base>
class WithQuantizedWeights : public Base {
 public:
  const QuantizedWeights& quantizedWeights() const { return weights_; }

 protected:
  WithQuantizedWeights(int64_t rows, int64_t cols, int64_t groupSize, int64_t bits)
      : weights_(rows, cols, groupSize, bits) {}

  std::vector<std::string> ownParameterNames() const override {
    std::vector<std::string> names = QuantizedWeights::names();
    for (std::string& name : Base::ownParameterNames()) names.push_back(std::move(name));
    return names;
  }
  tensor::Array ownParameter(const std::string& name) const override {
    return QuantizedWeights::isName(name) ? weights_.get(name) : Base::ownParameter(name);
  }
  void replaceOwnParameters(const NamedParameters& values) override {
    NamedParameters quantized, rest;
    for (const auto& value : values) {
      (QuantizedWeights::isName(value.first) ? quantized : rest).push_back(value);
    }
    weights_.replace(quantized);
    Base::replaceOwnParameters(rest);
  }
  int64_t ownMemoryBytes() const override {
    return weights_.memoryBytes() + Base::ownMemoryBytes();
  }

 private:
  QuantizedWeights weights_;
};

// Dense linear layer: "weight" [out, in] and, when asked for, "bias" [out] (float32
// placeholders).
class Linear : public LinearLayer {
 public:
  Linear(int64_t inputDimensions, int64_t outputDimensions, bool bias = true);
  tensor::Array operator()(const tensor::Array& x) const override;
  const tensor::Array& weight() const { return weight_; }
  const std::optional<tensor::Array>& bias() const { return bias_; }

 private:
  tensor::Array weight_;
  std::optional<tensor::Array> bias_;
};

// Group-quantized linear layer: "weight", "scales", "biases" in the checkpoint's packed
// layout for the logical matrix [out, in] (quantized_weights.h), and, when asked for,
// "bias" [out] bfloat16. The product runs on the packed matrix.
class QuantizedLinear : public WithQuantizedWeights<LinearLayer> {
 public:
  // REQUIRES: groupSize > 0, bits in 1..32 (the process stops otherwise).
  QuantizedLinear(int64_t inputDimensions, int64_t outputDimensions, bool bias, int64_t groupSize,
                  int64_t bits);
  tensor::Array operator()(const tensor::Array& x) const override;
  int64_t groupSize() const { return quantizedWeights().groupSize(); }
  int64_t bits() const { return quantizedWeights().bits(); }
  const std::optional<tensor::Array>& bias() const { return bias_; }

 private:
  std::optional<tensor::Array> bias_;
};

// The outputs of several linear layers on the same input x, in order. When all are
// quantized layers whose matrices are packed alike, one pass over the matrices serves
// them (the input is coded once and the threads start once).
std::vector<tensor::Array> applyLinears(const tensor::Array& x,
                                        const std::vector<const LinearLayer*>& layers);

// A frozen QuantizedLinear with zero placeholders, to be filled from a checkpoint as stored
// (nothing is quantized here).
std::unique_ptr<QuantizedLinear> preQuantized(int64_t inputDimensions, int64_t outputDimensions,
                                              bool bias, int64_t groupSize, int64_t bits);

// A dense Linear when bits <= 0, otherwise exactly what preQuantized returns.
std::unique_ptr<LinearLayer> makeMaybeQuantizedLinear(int64_t inputDimensions,
                                                      int64_t outputDimensions, bool bias,
                                                      int64_t groupSize, int64_t bits);

// Layer normalisation over the last axis with "weight" and "bias" [dimensions].
class LayerNorm : public Module {
 public:
  LayerNorm(int64_t dimensions, float eps);
  tensor::Array operator()(const tensor::Array& x) const;
  const tensor::Array& weight() const { return weight_; }
  const tensor::Array& bias() const { return bias_; }

 private:
  tensor::Array weight_, bias_;
  float eps_;
};

// RMS normalisation over the last axis with "weight" [dimensions].
class RMSNorm : public Module {
 public:
  RMSNorm(int64_t dimensions, float eps);
  tensor::Array operator()(const tensor::Array& x) const;
  const tensor::Array& weight() const { return weight_; }
  float eps() const { return eps_; }

 private:
  tensor::Array weight_;
  float eps_;
};

// 2-D convolution of channels-last images [N, H, W, in] with "weight" [out, kernel,
// kernel, in] and, when asked for, "bias" [out]; square kernel, stride and padding.
class Conv2d : public Module {
 public:
  Conv2d(int64_t inChannels, int64_t outChannels, int kernelSize, int stride, int padding,
         bool bias = true);
  tensor::Array operator()(const tensor::Array& x) const;
  const tensor::Array& weight() const { return weight_; }
  const std::optional<tensor::Array>& bias() const { return bias_; }

 private:
  tensor::Array weight_;
  std::optional<tensor::Array> bias_;
  int stride_, padding_;
};

// Float embedding table "weight" [embeddingCount, dimensions].
class Embedding : public Module {
 public:
  Embedding(int64_t embeddingCount, int64_t dimensions);
  // The rows of int32 ids of any shape: ids.shape + [dimensions].
  tensor::Array operator()(const tensor::Array& ids) const;
  // x [..., dimensions] against every row: [..., embeddingCount].
  tensor::Array asLinear(const tensor::Array& x) const;
  const tensor::Array& weight() const { return weight_; }

 private:
  tensor::Array weight_;
};

// Quantized embedding table that doubles as the tied output projection: "weight",
// "scales", "biases" of the logical matrix [embeddingCount, dimensions]. Constructed
// frozen.
class PreQuantizedEmbedding : public WithQuantizedWeights<Module> {
 public:
  // REQUIRES: groupSize > 0, bits in 1..32 (the process stops otherwise).
  PreQuantizedEmbedding(int64_t embeddingCount, int64_t dimensions, int64_t groupSize,
                        int64_t bits);
  // The rows of int32 ids of any shape, dequantized: ids.shape + [dimensions] in the
  // scales' dtype. Throws std::out_of_range for an id outside the table.
  tensor::Array operator()(const tensor::Array& ids) const;
  // x [..., dimensions] times the table transposed: [..., embeddingCount] in x's dtype.
  tensor::Array asLinear(const tensor::Array& x) const;

  int64_t groupSize() const { return quantizedWeights().groupSize(); }
  int64_t bits() const { return quantizedWeights().bits(); }
  int64_t embeddingCount() const { return embeddingCount_; }
  int64_t dimensions() const { return dimensions_; }

 private:
  int64_t embeddingCount_, dimensions_;
};

// SiLU-gated feed-forward block: down(silu(gate(x)) * up(x)) with children "gate_proj",
// "up_proj" (hidden -> intermediate) and "down_proj" (intermediate -> hidden), no biases.
class MLP : public Module {
 public:
  // Dense children.
  MLP(int64_t hiddenSize, int64_t intermediateSize);
  tensor::Array operator()(const tensor::Array& x) const;
  LinearLayer& gateProj() { return *gateProj_; }
  LinearLayer& upProj() { return *upProj_; }
  LinearLayer& downProj() { return *downProj_; }
  const LinearLayer& gateProj() const { return *gateProj_; }
  const LinearLayer& upProj() const { return *upProj_; }
  const LinearLayer& downProj() const { return *downProj_; }

 protected:
  MLP(std::unique_ptr<LinearLayer> gate, std::unique_ptr<LinearLayer> up,
      std::unique_ptr<LinearLayer> down);

 private:
  std::unique_ptr<LinearLayer> gateProj_, upProj_, downProj_;
};

// The MLP with pre-quantized children when bits >= 1, dense ones otherwise.
class QuantizedMLP : public MLP {
 public:
  QuantizedMLP(int64_t hiddenSize, int64_t intermediateSize, int64_t groupSize, int64_t bits);
};

// Runs body with the array layer's random generator replaced by a fresh one seeded with 0,
// so that building layers neither consumes nor depends on the process-wide random stream;
// returns what body returns and passes on what it throws.
template <class Body>
decltype(auto) withThrowawayRandomState(Body&& body) {
  const tensor::random::ScopedRandomState throwaway(0);
  return std::forward<Body>(body)();
}

}  // namespace model_common
