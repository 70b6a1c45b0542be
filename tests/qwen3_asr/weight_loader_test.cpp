// Weight loading: which files are read and in what order, prefix selection, the progress
// lines, and that a sharded model fills the encoder and the decoder exactly like the same
// model in one file.
#include "qwen3_asr/weight_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model_common/weight_appliers.h"
#include "qwen3_asr/checkpoint_layout.h"
#include "qwen3_asr/text_decoder.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;
using model_common::WeightLoadingError;
using tensor::Array;

const fs::path kTokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";

// The encoder shapes of the tiny generated model, so an encoder built from them fits the files
// that writeGeneratedModel writes for it.
Qwen3AudioEncoderConfig tinyConfig() {
  return generatedModelShapes(GeneratedModelSize::tiny, 4).encoder;
}

// Gives each test an empty directory of its own. Tests put weight files there with write() and use
// load() to fill an encoder and get the printed lines.
class WeightLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests apart when several run in parallel.
    dir_ = fs::temp_directory_path() /
           ("tolvan_loader_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since a stray weight
    // file would change the lists and counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a file of tensors [2] filled with `value` under the given names.
  void write(const std::string& file, const std::vector<std::string>& names, float value) {
    tensor::SafetensorsTensors tensors;
    for (const std::string& name : names) tensors[name] = tensor::full({2}, value);
    tensor::save_safetensors((dir_ / file).string(), tensors);
  }

  // The lines loadWeights prints, and the filled encoder.
  std::string load(Qwen3AudioEncoder& encoder) {
    ::testing::internal::CaptureStdout();
    WeightLoader::loadWeights(encoder, dir_);
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
};

TEST_F(WeightLoaderTest, ListsExactSafetensorsFilesByName) {
  // Written in reverse order, so the expected order cannot come from the order of creation.
  write("model-00002-of-00002.safetensors", {"a"}, 1);
  write("model-00001-of-00002.safetensors", {"a"}, 1);
  write("weights.SAFETENSORS", {"a"}, 1);
  write("b.safetensors.bak", {"a"}, 1);
  std::ofstream(dir_ / "config.json") << "{}";
  const std::vector<fs::path> files = WeightLoader::safetensorFiles(dir_);
  // Ends the test on a wrong count, because the lines below index both entries.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "model-00001-of-00002.safetensors");
  EXPECT_EQ(files[1].filename(), "model-00002-of-00002.safetensors");
}

TEST_F(WeightLoaderTest, AnUpperCaseExtensionIsNoWeightFile) {
  write("weights.SAFETENSORS", {"audio_tower.ln_post.weight"}, 1);
  try {
    WeightLoader::safetensorFiles(dir_);
    FAIL() << "expected noWeightsFound";
  } catch (const WeightLoadingError& e) {
    EXPECT_EQ(e.kind(), WeightLoadingError::Kind::noWeightsFound);
    EXPECT_EQ(std::string(e.what()), "No safetensors files found in: " + dir_.string());
  }
  // Loading fails in the same way as listing, even though the ignored file holds a name the
  // encoder would accept.
  Qwen3AudioEncoder encoder(tinyConfig());
  EXPECT_THROW(WeightLoader::loadWeights(encoder, dir_), WeightLoadingError);
  // A directory that does not exist gives the filesystem's own error, unlike one without weight
  // files.
  EXPECT_THROW(WeightLoader::safetensorFiles(dir_ / "missing"), fs::filesystem_error);
}

TEST_F(WeightLoaderTest, SelectsNamesThatStartWithThePrefix) {
  const model_common::WeightMap tensors{{"audio_tower.layers.17.fc2.bias", tensor::ones({2})},
                                        {"x.audio_tower.proj1.bias", tensor::ones({2})},
                                        {"model.norm.weight", tensor::ones({2})},
                                        {"audio_tower.", tensor::ones({2})}};
  const model_common::WeightMap selected = WeightLoader::tensorsWithPrefix(tensors, "audio_tower.");
  // The two matches are the layer bias and the name equal to the prefix, which becomes an empty
  // key. "x.audio_tower.proj1.bias" contains the prefix but does not start with it.
  EXPECT_EQ(selected.size(), 2u);
  EXPECT_TRUE(selected.contains("layers.17.fc2.bias"));
  EXPECT_TRUE(selected.contains(""));
}

TEST_F(WeightLoaderTest, AppliesFileByFileInNameOrderAndLogsEachFile) {
  // The later file wins for ln_post.weight; the decoder-only file is read and skipped; a
  // prefix that does not start the name is not recognised.
  write("model-00002-of-00003.safetensors", {"audio_tower.ln_post.weight"}, 2);
  write(
      "model-00001-of-00003.safetensors",
      {"audio_tower.ln_post.weight", "audio_tower.layers.1.fc2.bias", "x.audio_tower.ln_post.bias"},
      1);
  write("model-00003-of-00003.safetensors", {"model.norm.weight"}, 3);
  Qwen3AudioEncoder encoder(tinyConfig());
  // The count is of tensors applied, not of distinct names: two from the first file, one from the
  // second and none from the third make 3, with ln_post.weight counted twice.
  EXPECT_EQ(load(encoder),
            "Found 3 safetensor files\n"
            "Loading: model-00001-of-00003.safetensors\n"
            "Loading: model-00002-of-00003.safetensors\n"
            "Loading: model-00003-of-00003.safetensors\n"
            "Applied weights to audio encoder (2 layers, 3 tensors)\n");
  // Files apply in name order although the second was written first, so its 2 replaces the 1. The
  // two-element shape also replaces the encoder's own, as loading does not insist on the
  // configured size.
  EXPECT_EQ(encoder.lnPost().weight().to_vector<float>(), (std::vector<float>{2, 2}));
  // The name starting with "x." was not applied, so the bias keeps its 64 initial zeros.
  EXPECT_EQ(encoder.lnPost().bias().to_vector<float>(), std::vector<float>(64, 0.0f));
  EXPECT_EQ(encoder.layers()[1]->fc2().bias()->to_vector<float>(), (std::vector<float>{1, 1}));
  // No file names layer 0, so its bias keeps the shape it was built with.
  EXPECT_EQ(encoder.layers()[0]->fc2().bias()->shape(), (tensor::Shape{64}));
}

TEST_F(WeightLoaderTest, ADecoderOnlyModelAppliesNothing) {
  write("model.safetensors", {"model.norm.weight"}, 1);
  Qwen3AudioEncoder encoder(tinyConfig());
  // A model without encoder tensors is no error: its file is still read and logged, and the count
  // is 0.
  EXPECT_EQ(load(encoder),
            "Found 1 safetensor files\n"
            "Loading: model.safetensors\n"
            "Applied weights to audio encoder (2 layers, 0 tensors)\n");
}

TEST_F(WeightLoaderTest, AShardedModelEncodesAndDecodesExactlyLikeOneFile) {
  ModelGeneratorOptions o;
  o.tokenizerDir = kTokenizerDir;
  writeGeneratedModel(dir_ / "one", o);
  // One tensor per file, so the encoder's tensors are spread over many files.
  const ModelShapes shapes = generatedModelShapes(GeneratedModelSize::tiny, o.bits);
  // The shard count equals the number of tensors in the layout, which depends on the bits and the
  // encoder type, so both have to match the options used for writing.
  o.shards = int(checkpointLayout(shapes, o.encoderDtype).size());
  // Nothing but the shard count differs from the first model, so a difference in the outputs
  // points to loading.
  writeGeneratedModel(dir_ / "sharded", o);
  std::vector<float> features(128 * 250);
  // A fixed seed gives the same features in each run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (float& v : features) v = u(rng);
  const Array input = tensor::array(features, {1, 128, 250});
  // Every decoder tensor of the layout is applied, from whichever file holds it.
  int64_t decoderTensors = 0;
  for (const auto& entry : checkpointLayout(shapes, o.encoderDtype)) {
    // The "model." prefix marks decoder tensors; their number goes into the log line expected
    // below.
    decoderTensors += entry.name.starts_with("model.") ? 1 : 0;
  }
  const std::string decoderLine = "Applied weights to text decoder (" +
                                  std::to_string(shapes.decoder.numLayers) + " layers, " +
                                  std::to_string(decoderTensors) + " tensors)\n";
  // One batch of three tokens, used for both models.
  const Array ids = tensor::array(std::vector<int32_t>{151644, 872, 198}, {1, 3});
  std::vector<std::vector<float>> encoded, logits;
  for (const char* model : {"one", "sharded"}) {
    // Both models are built anew in each round, so weights from the first directory cannot hide a
    // tensor missing from the second.
    Qwen3AudioEncoder encoder(tinyConfig());
    ::testing::internal::CaptureStdout();
    WeightLoader::loadWeights(encoder, dir_ / model);
    const std::string log = ::testing::internal::GetCapturedStdout();
    // The count is checked as well as the outputs, so a tensor skipped in both layouts would still
    // be noticed.
    EXPECT_NE(log.find("(2 layers, 45 tensors)"), std::string::npos) << log;
    encoded.push_back(encoder(input).to_vector<float>());

    QuantizedTextModel decoder(shapes.decoder);
    ::testing::internal::CaptureStdout();
    WeightLoader::loadTextDecoderWeights(decoder, dir_ / model);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), decoderLine) << model;
    // The decoder returns a pair, and the comparison needs just the hidden states.
    const Array hidden = decoder(ids).first;
    // Projects all three positions, so the comparison covers the logits of the whole prompt and
    // not just the last token.
    logits.push_back(decoder.embedTokens().asLinear(hidden).to_vector<float>());
  }
  // Exact equality is intended: the same weights and input run through the same code, so a
  // tolerance could only hide a tensor that was loaded wrongly.
  EXPECT_EQ(encoded[0], encoded[1]);
  EXPECT_EQ(logits[0], logits[1]);
}

}  // namespace
}  // namespace qwen3_asr
