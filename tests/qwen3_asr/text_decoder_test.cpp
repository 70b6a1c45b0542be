// The decoder twins against the plain composition of the decoder, on a generated tiny model.
#include "qwen3_asr/text_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qwen3_asr/text_decoder_step.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tiny_decoder_fixture.h"

namespace qwen3_asr {
namespace {

using tensor::Array;
using tensor::Shape;

void expectClose(const Array& actual, const Array& expected, float tolerance) {
  ASSERT_EQ(tensor::reshape(actual, {-1}).shape(), tensor::reshape(expected, {-1}).shape());
  const auto a = actual.to_vector<float>(), e = expected.to_vector<float>();
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_NEAR(a[i], e[i], tolerance * (1 + std::abs(e[i]))) << "at " << i;
  }
}

class TextDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tiny_ = new testing::TinyDecoder(); }
  static void TearDownTestSuite() { delete tiny_; }

  // Float32 embeddings [1, L, hidden] of a fixed prompt of `length` tokens.
  static Array prompt(int64_t length) {
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < length; ++i) ids.push_back((i * 7919 + 13) % 151936);
    return tensor::expand_dims(tiny_->reference->embed(ids), 0);
  }
  // Positions [begin, end) of [1, L, hidden].
  static Array positions(const Array& x, int64_t begin, int64_t end) {
    return tensor::slice_axis(x, 1, begin, end);
  }

  static testing::TinyDecoder* tiny_;
};
testing::TinyDecoder* TextDecoder::tiny_ = nullptr;

TEST_F(TextDecoder, BothTwinsPrefillLikeThePlainComposition) {
  const Array x = prompt(9);
  const Array expected = tiny_->reference->hiddenStates(tensor::squeeze(x, 0));
  const Array expectedLogits = tiny_->reference->lastLogits(tensor::squeeze(x, 0));
  const auto check = [&](const auto& model) {
    const auto [hidden, cache] = model(std::nullopt, x);
    EXPECT_EQ(hidden.shape(), (Shape{1, 9, 64}));
    expectClose(hidden, expected, 2e-3f);
    expectClose(model.embedTokens().asLinear(positions(hidden, 8, 9)), expectedLogits, 2e-3f);
    ASSERT_EQ(cache.size(), 2u);
    for (const LayerCache& entry : cache) EXPECT_EQ(entry.keys().shape(), (Shape{1, 2, 9, 16}));
  };
  check(*tiny_->quantized);
  check(*tiny_->floating);
}

TEST_F(TextDecoder, IdsAreLookedUpInTheTablesDtype) {
  const std::vector<int64_t> ids{151644, 8948, 198, 9707, 1879, 11};
  const Array idArray = tensor::array(std::vector<int32_t>(ids.begin(), ids.end()), {1, 6});
  const auto [hidden, cache] = (*tiny_->quantized)(idArray);
  EXPECT_EQ(hidden.dtype(), tensor::bfloat16);
  const testing::ReferenceDecoder bf16(tiny_->checkpoint, tiny_->config, tensor::bfloat16);
  expectClose(hidden, bf16.hiddenStates(bf16.embed(ids)), 0.05f);
}

TEST_F(TextDecoder, StepsAfterAPrefillEqualOneLongerPrefill) {
  const Array x = prompt(10);
  for (const auto* modelPtr :
       {static_cast<const ForcedAlignerTextDecoding*>(tiny_->quantized.get()),
        static_cast<const ForcedAlignerTextDecoding*>(tiny_->floating.get())}) {
    const ForcedAlignerTextDecoding& model = *modelPtr;
    const auto [whole, wholeCache] = model.decode(x, std::nullopt, std::nullopt);
    // 6 positions, then 2 single steps, then a call of 2 positions on the cache.
    auto [h, cache] = model.decode(positions(x, 0, 6), std::nullopt, std::nullopt);
    for (int64_t p = 6; p < 8; ++p) {
      std::tie(h, cache) = model.decode(positions(x, p, p + 1), std::nullopt, cache);
      EXPECT_EQ(cache[1].length(), p + 1);
      expectClose(h, positions(whole, p, p + 1), 2e-3f);
    }
    std::tie(h, cache) = model.decode(positions(x, 8, 10), std::nullopt, cache);
    expectClose(h, positions(whole, 8, 10), 2e-3f);
    EXPECT_EQ(cache[0].length(), 10);
    expectClose(cache[0].keys(), wholeCache[0].keys(), 2e-3f);
  }
}

// Token ids give bfloat16 hidden states, whose keys and values the cache keeps as they are:
// steps then see exactly the keys a longer prefill computes.
TEST_F(TextDecoder, StepsOnIdsKeepABfloat16CacheLikeOneLongerPrefill) {
  const QuantizedTextModel& model = *tiny_->quantized;
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < 8; ++i) ids.push_back((i * 7919 + 13) % 151936);
  const auto idsAt = [&](int64_t begin, int64_t end) {
    return tensor::array(std::vector<int32_t>(ids.begin() + begin, ids.begin() + end),
                         {1, end - begin});
  };
  const auto [whole, wholeCache] = model(idsAt(0, 8));
  auto [h, cache] = model(idsAt(0, 6));
  for (int64_t p = 6; p < 8; ++p) {
    std::tie(h, cache) = model(idsAt(p, p + 1), std::nullopt, std::nullopt, cache);
    expectClose(h, positions(whole, p, p + 1), 2e-2f);
  }
  EXPECT_EQ(cache[0].keyBuffer().dtype(), tensor::bfloat16);
  // The first layer's keys depend on the embeddings alone.
  EXPECT_EQ(cache[0].keys().to_vector<float>(), wholeCache[0].keys().to_vector<float>());
}

TEST_F(TextDecoder, AnOlderCacheStaysValidAfterTwoContinuations) {
  const QuantizedTextModel& model = *tiny_->quantized;
  const Array x = prompt(8);
  const auto [h0, cache0] = model(std::nullopt, positions(x, 0, 6));
  const Array keysBefore = cache0[1].keys();
  const auto [h1, cache1] = model(std::nullopt, positions(x, 6, 7), std::nullopt, cache0);
  const auto [h2, cache2] = model(std::nullopt, positions(x, 7, 8), std::nullopt, cache0);
  EXPECT_EQ(cache0[1].length(), 6);
  EXPECT_EQ(cache0[1].keys().to_vector<float>(), keysBefore.to_vector<float>());
  // Each continuation is what a fresh prefill of its own positions gives.
  const Array other = tensor::concatenate({positions(x, 0, 6), positions(x, 7, 8)}, 1);
  expectClose(h2, positions(model(std::nullopt, other).first, 6, 7), 2e-3f);
  expectClose(h1, positions(model(std::nullopt, positions(x, 0, 7)).first, 6, 7), 2e-3f);
  EXPECT_EQ(cache1[1].length(), 7);
  EXPECT_EQ(cache2[1].length(), 7);
}

// An append in two steps, its new heads written in two parts, holds what one append holds,
// and the older entry it grew from keeps its positions.
TEST(LayerCacheTest, AReservedEntryFilledInPartsEqualsOneAppend) {
  const auto random = [](uint64_t seed, tensor::Shape shape) {
    return tensor::random::normal(shape, tensor::bfloat16, 0.0f, 1.0f, tensor::random::key(seed));
  };
  const LayerCache older = LayerCache().appended(random(1, {2, 3, 5, 4}), random(2, {2, 3, 5, 4}));
  const Array k = random(3, {2, 3, 2, 4}), v = random(4, {2, 3, 2, 4});
  const LayerCache whole = older.appended(k, v);
  LayerCache parts = older.reserved(2, 3, 2, 4, tensor::bfloat16);
  parts.writeNewest(k, v, 2, 3);
  parts.writeNewest(k, v, 0, 2);
  EXPECT_EQ(parts.length(), 7);
  EXPECT_EQ(parts.keys().to_vector<float>(), whole.keys().to_vector<float>());
  EXPECT_EQ(parts.values().to_vector<float>(), whole.values().to_vector<float>());
  EXPECT_EQ(older.length(), 5);
  EXPECT_EQ(older.keys().shape(), (Shape{2, 3, 5, 4}));
  EXPECT_THROW(older.reserved(2, 4, 1, 4, tensor::bfloat16), std::invalid_argument);
}

TEST_F(TextDecoder, EmbeddingsWinOverIdsAndAnExplicitCausalMaskChangesNothing) {
  const QuantizedTextModel& model = *tiny_->quantized;
  const Array x = prompt(5);
  const Array ids = tensor::zeros({1, 5}, tensor::int32);
  const Array byEmbeddings = model(std::nullopt, x).first;
  EXPECT_EQ(model(ids, x).first.to_vector<float>(), byEmbeddings.to_vector<float>());
  std::vector<float> causal(25, 0.0f);
  for (int r = 0; r < 5; ++r) {
    for (int c = r + 1; c < 5; ++c) causal[r * 5 + c] = -1e9f;
  }
  expectClose(model(std::nullopt, x, tensor::array(causal, {1, 1, 5, 5})).first, byEmbeddings,
              1e-5f);
}

TEST_F(TextDecoder, BatchRowsAreIndependent) {
  const QuantizedTextModel& model = *tiny_->quantized;
  const Array a = prompt(4), b = tensor::multiply(prompt(4), 0.5f);
  const Array both = model(std::nullopt, tensor::concatenate({a, b}, 0)).first;
  expectClose(tensor::slice_axis(both, 0, 1, 2), model(std::nullopt, b).first, 2e-3f);
}

// A single bfloat16 position of one sequence runs as the team step, which must give bit
// for bit what the layers' own calls give, from an empty cache on.
TEST_F(TextDecoder, TheTeamStepEqualsTheLayersOwnCalls) {
  QuantizedTextModel& model = *tiny_->quantized;
  const auto& query = dynamic_cast<const model_common::QuantizedLinear&>(
      model.layers()[0]->selfAttn().qProj());
  if (!query.quantizedWeights().matrix()->tiled()) {
    GTEST_SKIP() << "this processor keeps the matrices untiled, which the team step leaves alone";
  }
  const auto layerByLayer = [&](const Array& input, const KVCache& cache) {
    Array h = input;
    std::optional<Array> mlp;
    KVCache next;
    for (size_t i = 0; i < model.layers().size(); ++i) {
      const QuantizedTextDecoderLayer& layer = *model.layers()[i];
      const auto [x, normed] = addAndNorm(h, mlp, layer.inputLayerNorm());
      auto out = layer.parts(x, normed, model_common::SDPA::MaskMode::none(),
                             cache.empty() ? LayerCache() : cache[i]);
      h = out.residual;
      mlp = out.mlp;
      next.push_back(out.cache);
    }
    return std::pair{addAndNorm(h, mlp, model.norm()).second, next};
  };
  KVCache cache;
  for (int32_t p = 0; p < 4; ++p) {
    const Array h = model.embeddings(tensor::array(std::vector<int32_t>{p * 7919 + 13}, {1, 1}));
    ASSERT_EQ(h.dtype(), tensor::bfloat16);
    const auto team = DecoderStepPlan(model.layers(), model.norm()).step(h, cache);
    ASSERT_TRUE(team) << "position " << p;
    const auto [expected, expectedCache] = layerByLayer(h, cache);
    EXPECT_EQ(team->first.to_vector<float>(), expected.to_vector<float>()) << "position " << p;
    for (size_t i = 0; i < expectedCache.size(); ++i) {
      EXPECT_EQ(team->second[i].length(), p + 1);
      EXPECT_EQ(team->second[i].keys().to_vector<float>(),
                expectedCache[i].keys().to_vector<float>());
      EXPECT_EQ(team->second[i].values().to_vector<float>(),
                expectedCache[i].values().to_vector<float>());
    }
    cache = team->second;
  }
  // float32 positions keep a float32 cache, which the team's attention does not read; the
  // layers of an uneven cache rotate at different positions. The layers take both.
  EXPECT_FALSE(DecoderStepPlan(model.layers(), model.norm()).step(prompt(1), KVCache()));
  const Array h = model.embeddings(tensor::array(std::vector<int32_t>{5}, {1, 1}));
  EXPECT_FALSE(
      DecoderStepPlan(model.layers(), model.norm()).step(h, KVCache{cache[0], LayerCache()}));
}

// A plan is out of date once a matrix changes (here the first layer's query projection,
// given its own values again); the decoder then makes its plan again, and its steps still
// equal a fresh plan's.
TEST_F(TextDecoder, AStepPlanIsOutOfDateOnceAMatrixChanges) {
  QuantizedTextModel& model = *tiny_->quantized;
  const DecoderStepPlan before(model.layers(), model.norm());
  if (!before.reason().empty()) GTEST_SKIP() << "this processor keeps the matrices untiled";
  EXPECT_TRUE(before.current());
  const Array h = model.embeddings(tensor::array(std::vector<int32_t>{17}, {1, 1}));
  const Array first = model(std::nullopt, h).first;
  model_common::LinearLayer& query = model.layers()[0]->selfAttn().qProj();
  const model_common::NamedParameters own = query.parameters();
  query.update(model_common::WeightMap(own.begin(), own.end()));
  EXPECT_FALSE(before.current());
  const Array again = model(std::nullopt, h).first;
  EXPECT_EQ(again.to_vector<float>(), first.to_vector<float>());
  const auto fresh = DecoderStepPlan(model.layers(), model.norm()).step(h, KVCache());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(again.to_vector<float>(), fresh->first.to_vector<float>());
}

// A decoder whose layers cannot take the team step says why on standard error, once, and
// takes its layers one by one.
TEST(TextDecoderStepPlan, ADecoderThatCannotTakeTheTeamStepSaysWhyOnce) {
  TextDecoderConfig config = generatedModelShapes(GeneratedModelSize::tiny, 4).decoder;
  config.numKVHeads = 4;
  config.numHeads = 12;  // three per key/value head
  QuantizedTextModel model(config);
  const std::string reason =
      "12 query heads over 4 key/value heads do not group as the shared attention needs";
  EXPECT_EQ(DecoderStepPlan(model.layers(), model.norm()).reason(), reason);
  const Array h = tensor::astype(tensor::ones({1, 1, config.hiddenSize}), tensor::bfloat16);
  std::optional<KVCache> cache;
  ::testing::internal::CaptureStderr();
  for (int step = 0; step < 3; ++step) cache = model(std::nullopt, h, std::nullopt, cache).second;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "decoder steps run layer by layer: " + reason + "\n");
  EXPECT_EQ((*cache)[0].length(), 3);
}

// Outside the fixture's suite: a threadsafe death test runs the suite's setup again in a
// child that dies, which would leave the child's model directory behind.
TEST(TextDecoderContracts, ViolationsStopTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const TextDecoderConfig config = generatedModelShapes(GeneratedModelSize::tiny, 4).decoder;
  const QuantizedTextModel model(config);
  EXPECT_DEATH(model(std::nullopt), "Either inputIds or inputsEmbeds must be provided");
  const KVCache shortCache(1);
  const Array embeds({1, 1, config.hiddenSize}, tensor::float32);
  EXPECT_DEATH(model(std::nullopt, embeds, std::nullopt, shortCache),
               "one entry per decoder layer");
}

// Writes outside what an entry reserved, and reservations of no meaning, stop the process
// instead of overwriting positions other entries hold.
TEST(LayerCacheContracts, ViolationsStopTheProcess) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto zeros = [](Shape shape, tensor::Dtype dtype = tensor::bfloat16) {
    return tensor::zeros(shape, dtype);
  };
  const LayerCache older = LayerCache().appended(zeros({2, 3, 5, 4}), zeros({2, 3, 5, 4}));
  const auto reserved = [&] { return older.reserved(2, 3, 1, 4, tensor::bfloat16); };
  const Array fits = zeros({2, 3, 1, 4});
  struct Case {
    const char* name;
    std::function<void()> violate;
    const char* message;
  };
  const std::vector<Case> cases{
      {"writing an empty entry", [&] { LayerCache().writeNewest(fits, fits, 0, 3); },
       "an empty entry has no buffer"},
      {"more positions than reserved",
       [&] { reserved().writeNewest(zeros({2, 3, 2, 4}), zeros({2, 3, 2, 4}), 0, 3); },
       "this entry reserved"},
      {"other heads", [&] { reserved().writeNewest(zeros({2, 4, 1, 4}), fits, 0, 3); },
       "this entry reserved"},
      {"values unlike the keys", [&] { reserved().writeNewest(fits, zeros({2, 3, 1, 2}), 0, 3); },
       "this entry reserved"},
      {"integer keys",
       [&] { reserved().writeNewest(zeros({2, 3, 1, 4}, tensor::int32), fits, 0, 3); },
       "must be floats"},
      {"heads beyond the entry's", [&] { reserved().writeNewest(fits, fits, 1, 4); },
       "are not within"},
      {"heads in reverse order", [&] { reserved().writeNewest(fits, fits, 2, 1); },
       "are not within"},
      {"a negative first head", [&] { reserved().writeNewest(fits, fits, -1, 2); },
       "are not within"},
      {"reserving negative positions", [&] { older.reserved(2, 3, -1, 4, tensor::bfloat16); },
       "must not be negative"},
      {"reserving integer keys", [&] { older.reserved(2, 3, 1, 4, tensor::int32); },
       "must be floats"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.violate(), c.message) << c.name;
}

TEST(TextDecoderConstruction, ShapesTheDecoderDoesNotTakeAreRefused) {
  TextDecoderConfig untied = generatedModelShapes(GeneratedModelSize::tiny, 4).decoder;
  untied.tieWordEmbeddings = false;
  EXPECT_THROW(QuantizedTextModel{untied}, audio_common::AudioModelError);
  EXPECT_THROW(FloatTextModel{untied}, audio_common::AudioModelError);
}

}  // namespace
}  // namespace qwen3_asr
