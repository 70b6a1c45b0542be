/*
 * Compares linear, embedding, norm, convolution, MLP and attention layers with the same results
 * composed from basic tensor operations. Quantized layers are loaded through update() with packed
 * weights made from seeded random matrices, and their products are checked against the dequantized
 * matrix. Attention is checked against a loop that handles one batch entry and one head at a time.
 * Comparisons use a tolerance where the two sides compute differently, and exact equality where
 * the layer must give back the very same values.
 */
#include "model_common/layers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "model_common/sdpa.h"
#include "tensor/conv.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

namespace model_common {
namespace {

using tensor::Array;
using tensor::Shape;

// The tolerance is absolute near zero and relative for large values: with 1e-3, an expected 0
// allows 0.001 and an expected 9 allows 0.01. Shapes are compared first so that one index is valid
// in both vectors. A failed ASSERT leaves this helper but not the test that called it.
void expectClose(const Array& actual, const Array& expected, float tolerance) {
  ASSERT_EQ(actual.shape(), expected.shape());
  const auto a = actual.to_vector<float>(), e = expected.to_vector<float>();
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], e[i], tolerance * (1 + std::abs(e[i]))) << "at " << i;
  }
}

// The float32 matrix of packed (w, scales, biases), as the products compute it.
Array dequantizeF32(const Array& w, const Array& scales, const Array& biases, int bits) {
  return tensor::dequantize(w, tensor::astype(scales, tensor::float32),
                            tensor::astype(biases, tensor::float32), 64, bits);
}

// Packed (weight, scales, biases) of a random [rows, cols] matrix.
std::tuple<Array, Array, Array> randomQuantized(int64_t rows, int64_t cols, int bits,
                                                uint64_t seed) {
  // The explicit key makes the matrix depend on the seed alone, so the same arguments give the
  // same weights in any test order. The group size is fixed at 64, and callers pass 64 or 128
  // columns to get whole groups.
  const Array w =
      tensor::random::normal({rows, cols}, tensor::bfloat16, 0, 0.1f, tensor::random::key(seed));
  return tensor::quantize(w, 64, bits);
}

TEST(QuantizedLinear, MultipliesLikeTheDequantizedMatrixAndHoldsOneCopy) {
  // Five bits do not divide a 32-bit word evenly, so some codes straddle two words: a row of 128
  // takes 128 * 5 / 32 = 20 words.
  for (int bits : {4, 5, 8}) {
    auto layer = preQuantized(128, 48, true, 64, bits);
    const auto [w, scales, biases] = randomQuantized(48, 128, bits, 1);
    const Array bias = tensor::random::normal({48}, tensor::bfloat16, 0, 1, tensor::random::key(2));
    layer->update({{"weight", w}, {"scales", scales}, {"biases", biases}, {"bias", bias}});
    const Array x = tensor::random::normal({3, 128}, tensor::float32, 0, 1, tensor::random::key(3));
    // The weight is stored as [outputs, inputs], here [48, 128], so it is transposed to multiply x
    // of [3, 128] into [3, 48].
    const Array expected =
        tensor::add(tensor::matmul(x, tensor::transpose(dequantizeF32(w, scales, biases, bits))),
                    tensor::astype(bias, tensor::float32));
    expectClose((*layer)(x), expected, 1e-3f);
    // The checkpoint's arrays are not kept beside the packed matrix.
    ASSERT_TRUE(layer->quantizedWeights().matrix().has_value());
    // The total leaves room for just the packed matrix and the bias; a retained copy of the
    // weight, scales or biases would raise it.
    EXPECT_EQ(layer->parameterMemoryBytes(),
              static_cast<int64_t>(layer->quantizedWeights().matrix()->nbytes() + bias.nbytes()));
    // Reading a parameter gives back what was loaded.
    EXPECT_EQ(layer->parameters()[0].second.to_vector<uint32_t>(), w.to_vector<uint32_t>());
    // Indexes 0 and 1 rely on the order weight, scales. The comparison is exact because packing
    // and unpacking must lose nothing.
    EXPECT_EQ(layer->parameters()[1].second.to_vector<float>(), scales.to_vector<float>());
  }
}

TEST(QuantizedLinear, FillsPieceByPieceAndTakesLaterReplacements) {
  const auto [w, scales, biases] = randomQuantized(32, 64, 4, 4);
  // Another seed gives different scales, so the final product shows whether the old or the new
  // ones are in use.
  const auto [w2, scales2, biases2] = randomQuantized(32, 64, 4, 5);
  QuantizedLinear layer(64, 32, false, 64, 4);
  // Weight loading may find the three tensors in different files.
  layer.update({{"weight", w}});
  // The packed matrix can be built only when weight, scales and biases have all arrived; until
  // then it stays empty.
  EXPECT_FALSE(layer.quantizedWeights().matrix().has_value());
  layer.update({{"scales", scales}, {"biases", biases}});
  EXPECT_TRUE(layer.quantizedWeights().matrix().has_value());
  // A later file that replaces only the scales keeps the packed weight and biases.
  layer.update({{"scales", scales2}});
  const Array x = tensor::random::normal({2, 64}, tensor::float32, 0, 1, tensor::random::key(6));
  // The reference mixes the first weight and biases with the second scales, the state the layer
  // should be in after the three updates.
  expectClose(layer(x), tensor::quantized_matmul(x, w, scales2, biases, true, 64, 4), 1e-3f);
}

TEST(ApplyLinears, GivesWhatEachLayerGivesAlone) {
  std::vector<std::unique_ptr<LinearLayer>> layers;
  // The output sizes are 19, 35 and 51, unequal and not multiples of 16, so results of different
  // widths must be split correctly. The middle layer alone has a bias, of length 16 * 2 + 3 = 35.
  for (int i = 0; i < 3; ++i) {
    auto layer = preQuantized(128, 16 * (i + 1) + 3, i == 1, 64, 4);
    const auto [w, scales, biases] = randomQuantized(16 * (i + 1) + 3, 128, 4, 30 + i);
    WeightMap update{{"weight", w}, {"scales", scales}, {"biases", biases}};
    if (i == 1) update.emplace("bias", tensor::ones({35}, tensor::bfloat16));
    layer->update(update);
    layers.push_back(std::move(layer));
  }
  layers.push_back(std::make_unique<Linear>(128, 4));  // a dense one: each on its own
  const Array x = tensor::random::normal({2, 128}, tensor::bfloat16, 0, 1, tensor::random::key(40));
  // A count of 3 takes the quantized layers alone, and 4 adds the dense one to make a mixed group.
  for (const size_t count : {size_t{3}, size_t{4}}) {
    // The group borrows raw pointers; the layers vector keeps ownership and must outlive it.
    std::vector<const LinearLayer*> group;
    for (size_t i = 0; i < count; ++i) group.push_back(layers[i].get());
    const std::vector<Array> together = applyLinears(x, group);
    ASSERT_EQ(together.size(), count);
    for (size_t i = 0; i < count; ++i) {
      // Equality is exact, so grouping may not change even the rounding of a result.
      EXPECT_EQ(together[i].to_vector<float>(), (*group[i])(x).to_vector<float>()) << i;
    }
  }
}

TEST(QuantizedLinear, PlaceholdersMultiplyToZeros) {
  auto layer = makeMaybeQuantizedLinear(64, 8, false, 64, 4);
  // No weights are loaded before the call, so the result comes from the initial parameters alone.
  EXPECT_EQ((*layer)(tensor::ones({1, 64})).to_vector<float>(), std::vector<float>(8, 0.0f));
}

TEST(MakeMaybeQuantizedLinear, BitsZeroGivesADenseLayer) {
  auto dense = makeMaybeQuantizedLinear(8, 4, true, 64, 0);
  EXPECT_NE(dynamic_cast<Linear*>(dense.get()), nullptr);
  EXPECT_EQ(dense->parameterPaths(), (std::vector<std::string>{"weight", "bias"}));
  // The temporary layer lives until the end of this full expression, so the cast pointer may be
  // compared here but not stored.
  EXPECT_NE(dynamic_cast<QuantizedLinear*>(makeMaybeQuantizedLinear(64, 4, false, 64, 8).get()),
            nullptr);
}

TEST(PreQuantizedEmbedding, LookupShapesDtypeAndTiedProjection) {
  PreQuantizedEmbedding embedding(300, 128, 64, 4);
  const auto [w, scales, biases] = randomQuantized(300, 128, 4, 7);
  embedding.update({{"weight", w}, {"scales", scales}, {"biases", biases}});
  // The scales and biases keep their own type here, unlike in dequantizeF32, because the lookup
  // below must match these values exactly.
  const Array table = tensor::dequantize(w, scales, biases, 64, 4);

  const Array row = embedding(tensor::array(int32_t{299}));
  EXPECT_EQ(row.shape(), Shape{128});
  EXPECT_EQ(row.dtype(), tensor::bfloat16);
  // Id 299 is the last of 300 rows. The slice has shape [1, 128] and the lookup [128], but both
  // flatten to the same 128 values.
  EXPECT_EQ(row.to_vector<float>(), tensor::slice(table, {299, 0}, {300, 128}).to_vector<float>());
  const Array ids = tensor::array<int32_t>({5, 0, 17}, {1, 3});
  EXPECT_EQ(embedding(ids).shape(), (Shape{1, 3, 128}));
  EXPECT_THROW(embedding(tensor::array(int32_t{300})), std::out_of_range);

  const Array h =
      tensor::random::normal({1, 2, 128}, tensor::float32, 0, 1, tensor::random::key(8));
  // The tied projection reuses the embedding table as an output layer: h of [1, 2, 128] times the
  // transposed table gives one score for each of the 300 rows.
  expectClose(embedding.asLinear(h),
              tensor::matmul(h, tensor::transpose(dequantizeF32(w, scales, biases, 4))), 1e-3f);
}

TEST(Layers, NormsConvolutionAndMLPFollowTheirCompositions) {
  const Array x = tensor::random::normal({2, 5, 16}, tensor::float32, 0, 1, tensor::random::key(9));
  const Array w = tensor::random::normal({16}, tensor::float32, 1, 0.1f, tensor::random::key(10));
  const Array b = tensor::random::normal({16}, tensor::float32, 0, 0.1f, tensor::random::key(11));

  LayerNorm layerNorm(16, 1e-5f);
  layerNorm.update({{"weight", w}, {"bias", b}});
  const Array centred = tensor::subtract(x, tensor::mean(x, -1, true));
  const Array variance = tensor::mean(tensor::square(centred), -1, true);
  // Epsilon is added to the variance before the root is taken. The scale and the shift are applied
  // after normalizing, along the last axis.
  expectClose(
      layerNorm(x),
      tensor::add(tensor::multiply(
                      tensor::multiply(centred, tensor::rsqrt(tensor::add(variance, 1e-5f))), w),
                  b),
      1e-4f);

  RMSNorm rmsNorm(16, 1e-6f);
  rmsNorm.update({{"weight", w}});
  // Unlike the layer norm above, the mean is not subtracted: x is divided by the root of its mean
  // square plus epsilon.
  expectClose(
      rmsNorm(x),
      tensor::multiply(tensor::multiply(x, tensor::rsqrt(tensor::add(
                                               tensor::mean(tensor::square(x), -1, true), 1e-6f))),
                       w),
      1e-4f);

  // The arguments are 3 input channels, 4 output channels, kernel 3, stride 2 and padding 1, as
  // the weight shape and the conv2d call below show.
  Conv2d conv(3, 4, 3, 2, 1);
  const Array cw =
      tensor::random::normal({4, 3, 3, 3}, tensor::float32, 0, 1, tensor::random::key(12));
  const Array cb = tensor::array<float>({1, 2, 3, 4}, {4});
  conv.update({{"weight", cw}, {"bias", cb}});
  const Array image =
      tensor::random::normal({2, 7, 6, 3}, tensor::float32, 0, 1, tensor::random::key(13));
  expectClose(conv(image), tensor::add(tensor::conv2d(image, cw, {2, 2}, {1, 1}), cb), 1e-5f);
  // Channels come last. Height 7 gives (7 + 2 - 3) / 2 + 1 = 4, and width 6 gives 5 / 2 + 1 = 3
  // with integer division.
  EXPECT_EQ(conv(image).shape(), (Shape{2, 4, 3, 4}));

  MLP mlp(16, 24);
  WeightMap weights;
  // The map grows by one entry per pass, so its size doubles as the index of the current parameter
  // and as a seed offset. This needs parameterPaths() and parameters() to share one order.
  for (const std::string& name : mlp.parameterPaths()) {
    const Shape shape = mlp.parameters()[weights.size()].second.shape();
    weights.emplace(name, tensor::random::normal(shape, tensor::float32, 0, 0.2f,
                                                 tensor::random::key(20 + weights.size())));
  }
  mlp.update(weights);
  const auto linear = [&](const char* path, const Array& in) {
    return tensor::matmul(in, tensor::transpose(weights.at(path)));
  };
  // The gate times its own sigmoid is the SiLU activation; it scales the up projection before the
  // down projection.
  const Array gate = linear("gate_proj.weight", x);
  expectClose(
      mlp(x),
      linear("down_proj.weight", tensor::multiply(tensor::multiply(gate, tensor::sigmoid(gate)),
                                                  linear("up_proj.weight", x))),
      1e-4f);
}

// softmax(q k^T * scale + mask) v per head, with heads split and merged by hand.
Array plainMultiHead(const Array& q, const Array& k, const Array& v, int64_t hq, int64_t hkv,
                     int64_t d, float scale, const std::optional<Array>& additiveMask) {
  const int64_t batch = q.shape(0), l = q.shape(1), s = k.shape(1);
  std::vector<Array> batches;
  for (int64_t b = 0; b < batch; ++b) {
    std::vector<Array> heads;
    for (int64_t h = 0; h < hq; ++h) {
      // Neighbouring query heads share a key/value head: with hq 4 and hkv 2, heads 0 and 1 use
      // group 0, and heads 2 and 3 use group 1. hq must be a multiple of hkv.
      const int64_t g = h / (hq / hkv);
      // The batch axis is kept with length 1, so that joining heads on axis 2 and then batches on
      // axis 0 restores [batch, l, hq * d].
      const Array qh = tensor::slice(q, {b, 0, h * d}, {b + 1, l, (h + 1) * d});
      const Array kh = tensor::slice(k, {b, 0, g * d}, {b + 1, s, (g + 1) * d});
      const Array vh = tensor::slice(v, {b, 0, g * d}, {b + 1, s, (g + 1) * d});
      Array scores = tensor::multiply(tensor::matmul(qh, tensor::swapaxes(kh, 1, 2)), scale);
      if (additiveMask) scores = tensor::add(scores, *additiveMask);
      heads.push_back(tensor::matmul(tensor::softmax(scores, -1), vh));
    }
    batches.push_back(tensor::concatenate(heads, 2));
  }
  return tensor::concatenate(batches, 0);
}

TEST(SDPA, MultiHeadFormsMatchThePlainCompositionAcrossLengthsAndBatches) {
  struct Case {
    int64_t batch, l, s, hq, hkv;
    bool masked;
  };
  // The cases cover equal head counts, two query heads per key head, and four sharing a single
  // one, with l both below and above s.
  for (const Case& c :
       {Case{1, 3, 7, 2, 2, false}, Case{3, 5, 2, 4, 2, true}, Case{2, 1, 6, 4, 1, true}}) {
    const int64_t d = 8;
    const float scale = 1.0f / std::sqrt(8.0f);
    const auto random = [](Shape shape, uint64_t seed) {
      return tensor::random::normal(shape, tensor::float32, 0, 1, tensor::random::key(seed));
    };
    const Array q = random({c.batch, c.l, c.hq * d}, 1), k = random({c.batch, c.s, c.hkv * d}, 2),
                v = random({c.batch, c.s, c.hkv * d}, 3);
    // Query i may not see key i + 1 (where it exists).
    std::vector<bool> allowed;
    std::vector<float> additive;
    for (int64_t i = 0; i < c.l; ++i) {
      for (int64_t j = 0; j < c.s; ++j) {
        allowed.push_back(j != i + 1);
        // Adding -1e9 before the softmax drives the weight of that key to zero, so this mask means
        // the same as the boolean one. With s of at least 2, a query keeps at least one key.
        additive.push_back(j != i + 1 ? 0.0f : -1e9f);
      }
    }
    const std::optional<Array> boolMask =
        c.masked ? std::optional(tensor::array(allowed, {c.l, c.s})) : std::nullopt;
    const std::optional<Array> addMask =
        c.masked ? std::optional(tensor::array(additive, {c.l, c.s})) : std::nullopt;
    const Array expected = plainMultiHead(q, k, v, c.hq, c.hkv, d, scale, addMask);
    const Array result = SDPA::multiHead(q, k, v, c.hq, c.hkv, d, scale, boolMask);
    EXPECT_EQ(result.shape(), (Shape{c.batch, c.l, c.hq * d}));
    expectClose(result, expected, 1e-4f);
    // This overload takes one head count for queries and keys alike, so it applies just where the
    // two match.
    if (c.hq == c.hkv)
      expectClose(SDPA::multiHead(q, k, v, c.hq, d, scale, addMask), expected, 1e-4f);

    // Turns [batch, length, heads * d] into [batch, heads, length, d], the layout that
    // attendAndMerge takes.
    const auto split = [&](const Array& x, int64_t heads) {
      return tensor::swapaxes(tensor::reshape(x, {c.batch, x.shape(1), heads, d}), 1, 2);
    };
    const SDPA::MaskMode mode = c.masked ? SDPA::MaskMode::array(*addMask) : SDPA::MaskMode::none();
    expectClose(SDPA::attendAndMerge(split(q, c.hq), split(k, c.hkv), split(v, c.hkv), scale, mode),
                expected, 1e-4f);
  }
}

TEST(SDPA, CausalModeEqualsTheLowerTriangularMask) {
  const auto random = [](Shape shape, uint64_t seed) {
    return tensor::random::normal(shape, tensor::float32, 0, 1, tensor::random::key(seed));
  };
  // Two query heads share one key/value head, so causal masking is tested together with grouping.
  // Merging two heads of width 8 gives a last axis of 16.
  const Array q = random({2, 2, 4, 8}, 4), k = random({2, 1, 4, 8}, 5), v = random({2, 1, 4, 8}, 6);
  std::vector<bool> lower;
  for (int i = 0; i < 4; ++i) {
    // Row i allows keys 0 to i, so a query sees itself and what came before it.
    for (int j = 0; j < 4; ++j) lower.push_back(j <= i);
  }
  const Array merged = SDPA::attendAndMerge(q, k, v, 0.3f, SDPA::MaskMode::causal());
  EXPECT_EQ(merged.shape(), (Shape{2, 4, 16}));
  expectClose(merged, SDPA::attendAndMerge(q, k, v, 0.3f, tensor::array(lower, {4, 4})), 1e-5f);
  EXPECT_EQ(SDPA::mergeHeads(q).shape(), (Shape{2, 4, 16}));
}

}  // namespace
}  // namespace model_common
