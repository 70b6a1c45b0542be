// The audio encoder against its plain composition (reference_encoder.h) on tiny generated
// models, its windows and lengths, the position-table cache, and windowed attention against
// the masked form.
#include "qwen3_asr/audio_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "model_common/weight_appliers.h"
#include "qwen3_asr/weight_loader.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "reference_encoder.h"
#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;
using tensor::Array;

const fs::path kTokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";

Qwen3AudioEncoderConfig tinyConfig() {
  return generatedModelShapes(GeneratedModelSize::tiny, 4).encoder;
}

// Mel-major features [128 * frames] in [-1, 1].
std::vector<float> randomFeatures(int64_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(size_t(128 * frames));
  for (float& x : v) x = u(rng);
  return v;
}

Array featureArray(const std::vector<float>& features, int64_t frames) {
  return tensor::array(features, {1, 128, frames});
}

// Largest |a - b| over the largest |b|.
double relativeError(const std::vector<float>& a, const std::vector<float>& b) {
  double diff = 0, scale = 1e-30;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, double(std::fabs(a[i] - b[i])));
    scale = std::max(scale, double(std::fabs(b[i])));
  }
  return diff / scale;
}

// Tiny generated models, one per encoder dtype, written once for the whole suite.
class TinyEncoder : public ::testing::TestWithParam<tensor::Dtype> {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::temp_directory_path() / ("tolvan_encoder_" + std::to_string(::getpid()));
    for (tensor::Dtype dtype : {tensor::float32, tensor::bfloat16, tensor::float16}) {
      ModelGeneratorOptions o;
      o.encoderDtype = dtype;
      o.tokenizerDir = kTokenizerDir;
      writeGeneratedModel(modelDir(dtype), o);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  static fs::path modelDir(tensor::Dtype dtype) {
    return root_ / std::string(tensor::dtype_name(dtype));
  }

  static fs::path root_;
};
fs::path TinyEncoder::root_;

// Rounding at other points than the plain composition's: none for float32, a few steps of
// the 8-bit (bfloat16) or 11-bit (float16) significand otherwise.
const std::map<tensor::Dtype, double> kTolerance = {
    {tensor::float32, 1e-5}, {tensor::bfloat16, 2e-2}, {tensor::float16, 3e-3}};

TEST_P(TinyEncoder, EqualsThePlainCompositionAtTheChunkAndWindowEdges) {
  const tensor::Dtype dtype = GetParam();
  Qwen3AudioEncoder encoder(tinyConfig());
  ::testing::internal::CaptureStdout();
  WeightLoader::loadWeights(encoder, modelDir(dtype));
  ::testing::internal::GetCapturedStdout();
  const model_common::WeightMap checkpoint =
      model_common::CommonWeightLoader::loadSafetensors(modelDir(dtype) / "model.safetensors");
  const qwen3_asr::testing::ReferenceEncoder reference(checkpoint, tinyConfig(), dtype);
  // 99: one unpadded chunk; 150: a padded last chunk; 850: windows of 104 and 7 tokens;
  // 1234: thirteen chunks, the last of 34 frames.
  const struct { int64_t frames, tokens; } cases[] = {{99, 13}, {150, 20}, {850, 111}, {1234, 161}};
  for (const auto& c : cases) {
    SCOPED_TRACE("T = " + std::to_string(c.frames));
    const std::vector<float> features = randomFeatures(c.frames, unsigned(c.frames));
    const Array out = encoder(featureArray(features, c.frames));
    ASSERT_EQ(out.shape(), (tensor::Shape{c.tokens, 64}));
    EXPECT_EQ(out.dtype(), dtype);
    EXPECT_EQ(encoder.outputLength(c.frames), c.tokens);
    int64_t tokens = 0;
    const std::vector<float> expected = reference.encode(features, c.frames, &tokens);
    ASSERT_EQ(tokens, c.tokens);
    EXPECT_LT(relativeError(out.to_vector<float>(), expected), kTolerance.at(dtype));
  }
}

TEST_P(TinyEncoder, ComputesThePositionTableOncePerPositionCount) {
  Qwen3AudioEncoder encoder(tinyConfig());
  ::testing::internal::CaptureStdout();
  WeightLoader::loadWeights(encoder, modelDir(GetParam()));
  ::testing::internal::GetCapturedStdout();
  encoder(featureArray(randomFeatures(99, 1), 99));
  ASSERT_EQ(encoder.cachedPosEmbeddings().size(), 1u);
  const Array& table = encoder.cachedPosEmbeddings().at(13);
  EXPECT_EQ(table.shape(), (tensor::Shape{1, 13, 64}));
  EXPECT_EQ(table.dtype(), GetParam());
  const void* stored = table.raw_data();
  encoder(featureArray(randomFeatures(1234, 2), 1234));  // chunks of 100 frames: P = 13 again
  encoder(featureArray(randomFeatures(50, 3), 50));      // P = 7
  EXPECT_EQ(encoder.cachedPosEmbeddings().size(), 2u);
  EXPECT_EQ(encoder.cachedPosEmbeddings().at(13).raw_data(), stored);
  EXPECT_EQ(encoder.cachedPosEmbeddings().at(7).shape(), (tensor::Shape{1, 7, 64}));
}

INSTANTIATE_TEST_SUITE_P(Dtypes, TinyEncoder,
                         ::testing::Values(tensor::float32, tensor::bfloat16, tensor::float16),
                         [](const auto& info) {
                           return std::string(tensor::dtype_name(info.param));
                         });

TEST(AudioEncoder, CountsTokensAndWindowsAsTheChunksDo) {
  const Qwen3AudioEncoder encoder(Qwen3AudioEncoderConfig::small());
  const struct {
    int64_t frames, tokens;
    std::vector<int64_t> bounds;
  } cases[] = {
      {1, 1, {0, 1}},
      {99, 13, {0, 13}},
      {100, 13, {0, 13}},
      {150, 20, {0, 20}},
      {850, 111, {0, 104, 111}},
      {1000, 130, {0, 104, 130}},
      {1234, 161, {0, 104, 161}},
      {3000, 390, {0, 104, 208, 312, 390}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("T = " + std::to_string(c.frames));
    EXPECT_EQ(encoder.outputLength(c.frames), c.tokens);
    EXPECT_EQ(encoder.attentionWindows(c.frames).bounds, c.bounds);
  }
}

// With chunks of 50 frames a full chunk makes 7 tokens, not the 13 of 100-frame chunks; the
// count, the windows and the result all follow the chunks actually cut.
TEST(AudioEncoder, ShorterChunksCountTheirOwnTokens) {
  Qwen3AudioEncoderConfig config = tinyConfig();
  config.nWindow = 25;
  config.nWindowInfer = 100;  // two chunks per window
  Qwen3AudioEncoder encoder(config);
  EXPECT_EQ(encoder.outputLength(120), 7 + 7 + 3);
  EXPECT_EQ(encoder.attentionWindows(120).bounds, (std::vector<int64_t>{0, 14, 17}));
  EXPECT_EQ(encoder(featureArray(randomFeatures(120, 4), 120)).shape(), (tensor::Shape{17, 64}));
}

TEST(AudioEncoder, NoFramesGiveAnEmptyResult) {
  Qwen3AudioEncoder encoder(tinyConfig());
  const Array out = encoder(tensor::zeros({1, 128, 0}));
  EXPECT_EQ(out.shape(), (tensor::Shape{0, 64}));
}

TEST(AudioEncoder, WindowedAttentionEqualsTheMaskedForm) {
  AudioSelfAttention attention(64, 2);
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 0.2f);
  model_common::WeightMap weights;
  for (const auto& [path, value] : attention.parameters()) {
    std::vector<float> v(size_t(value.size()));
    for (float& x : v) x = normal(rng);
    weights[path] = tensor::array(v, value.shape());
  }
  attention.update(weights);
  std::vector<float> input(250 * 64);
  for (float& x : input) x = normal(rng) * 5.0f;
  const Array x = tensor::array(input, {1, 250, 64});
  // Two full windows and a short one, and a window longer than the sequence.
  for (const AttentionWindows& windows :
       {AttentionWindows::ofSize(104, 250), AttentionWindows::ofSize(300, 250)}) {
    const std::vector<float> windowed = attention(x, windows).to_vector<float>();
    const std::vector<float> masked = attention(x, windows.mask()).to_vector<float>();
    EXPECT_LT(relativeError(windowed, masked), 1e-5);
  }
  // Tokens in different windows do not see each other: changing the last window's input
  // leaves the first windows' output as it was.
  std::vector<float> changed = input;
  for (size_t i = 208 * 64; i < changed.size(); ++i) changed[i] += 1.0f;
  const AttentionWindows windows = AttentionWindows::ofSize(104, 250);
  const std::vector<float> before = attention(x, windows).to_vector<float>();
  const std::vector<float> after =
      attention(tensor::array(changed, {1, 250, 64}), windows).to_vector<float>();
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 208 * 64, after.begin()));
  EXPECT_FALSE(std::equal(before.begin() + 208 * 64, before.end(), after.begin() + 208 * 64));
}

}  // namespace
}  // namespace qwen3_asr
