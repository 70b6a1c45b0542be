// Generated model directories: the checkpoint layout, shards, and a decoder that says a
// given text.
#include "qwen3_asr_testkit/model_generator.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>

#include "audio_common/qwen3_tokenizer.h"
#include "audio_common/special_tokens.h"
#include "model_common/weight_appliers.h"
#include "qwen3_asr_testkit/said_text_weights.h"
#include "reference_decoder.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;
using model_common::WeightMap;
using model_common::CommonWeightLoader::loadAllSafetensors;
using tensor::Array;
using tensor::Dtype;
using tensor::Shape;

const fs::path kTokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
constexpr int64_t kEndToken = audio_common::kEndOfTurnToken;

class GeneratedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name is part of the path as well as the process id, so tests of this fixture do not
    // share a directory even within one process.
    dir_ = fs::temp_directory_path() /
           ("tolvan_generated_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left. The directory is not created
    // here; writing the model does that.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  ModelGeneratorOptions options(int64_t bits = 4) const {
    ModelGeneratorOptions o;
    o.bits = bits;
    o.tokenizerDir = kTokenizerDir;
    return o;
  }

  fs::path dir_;
};

// What a tiny checkpoint must hold, written out from the checkpoint tables: name -> (shape,
// dtype), encoder in `encoderDtype`, decoder packed at `bits`.
std::map<std::string, std::pair<Shape, Dtype>> expectedTinyTensors(int64_t bits,
                                                                   Dtype encoderDtype) {
  std::map<std::string, std::pair<Shape, Dtype>> t;
  // These sizes must agree with generatedModelShapes for the tiny model; the checkpoint test
  // compares some of them with the parsed configuration.
  const int64_t d = 64, f = 128, o = 64, c = 8;
  const auto enc = [&](const std::string& name, Shape shape) {
    t["audio_tower." + name] = {std::move(shape), encoderDtype};
  };
  enc("conv2d1.weight", {c, 3, 3, 1});
  enc("conv2d1.bias", {c});
  // Convolution weights are laid out as output channels, height, width, input channels, so the
  // channel count stands last too, except in the first layer with its single input.
  enc("conv2d2.weight", {c, 3, 3, c});
  enc("conv2d2.bias", {c});
  enc("conv2d3.weight", {c, 3, 3, c});
  enc("conv2d3.bias", {c});
  // 8 channels * 16 = 128 inputs, the convOutInputDim checked below. This projection has no bias
  // tensor.
  enc("conv_out.weight", {d, c * 16});
  enc("ln_post.weight", {d});
  enc("ln_post.bias", {d});
  enc("proj1.weight", {d, d});
  enc("proj1.bias", {d});
  enc("proj2.weight", {o, d});
  enc("proj2.bias", {o});
  // Each layer adds 16 tensors: 8 for attention, 4 for the norms and 4 for the feed-forward part.
  // With the 13 above, two layers make 45.
  for (int i = 0; i < 2; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      enc(p + "self_attn." + proj + ".weight", {d, d});
      enc(p + "self_attn." + proj + ".bias", {d});
    }
    for (const char* norm : {"self_attn_layer_norm", "final_layer_norm"}) {
      enc(p + norm + ".weight", {d});
      enc(p + norm + ".bias", {d});
    }
    enc(p + "fc1.weight", {f, d});
    enc(p + "fc1.bias", {f});
    enc(p + "fc2.weight", {d, f});
    enc(p + "fc2.bias", {d});
  }
  // Queries use 4 heads of 16 and keys and values 2 heads of 16, so k_proj and v_proj have half
  // the rows of q_proj.
  const int64_t h = 64, q = 4 * 16, kv = 2 * 16, inter = 128;
  // A quantized matrix takes three tensors. The packed weight holds cols * bits / 32 words a row,
  // and each group of 64 columns has one scale and one bias. For 128 columns at 5 bits that is 20
  // words and 2 scales a row.
  const auto quantized = [&](const std::string& name, int64_t rows, int64_t cols) {
    t["model." + name + ".weight"] = {{rows, cols * bits / 32}, tensor::uint32};
    t["model." + name + ".scales"] = {{rows, cols / 64}, tensor::bfloat16};
    t["model." + name + ".biases"] = {{rows, cols / 64}, tensor::bfloat16};
  };
  // Norms are not quantized and have a weight but no bias. They stay bfloat16 whatever the
  // encoder's dtype is.
  const auto norm = [&](const std::string& name, int64_t width) {
    t["model." + name + ".weight"] = {{width}, tensor::bfloat16};
  };
  quantized("embed_tokens", 151936, h);
  norm("norm", h);
  for (int i = 0; i < 2; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    quantized(p + "self_attn.q_proj", q, h);
    quantized(p + "self_attn.k_proj", kv, h);
    quantized(p + "self_attn.v_proj", kv, h);
    quantized(p + "self_attn.o_proj", h, q);
    // The query and key norms work on one head, so their width is 16 and not the full projection
    // width.
    norm(p + "self_attn.q_norm", 16);
    norm(p + "self_attn.k_norm", 16);
    norm(p + "input_layernorm", h);
    norm(p + "post_attention_layernorm", h);
    quantized(p + "mlp.gate_proj", inter, h);
    quantized(p + "mlp.up_proj", inter, h);
    quantized(p + "mlp.down_proj", h, inter);
  }
  return t;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(GeneratedModel, TinyCheckpointHoldsEveryTensorOfTheLayout) {
  // Bit width and encoder dtype vary together, so three rounds cover three values of each.
  for (const auto& [bits, dtype] :
       {std::pair{int64_t{4}, tensor::bfloat16}, std::pair{int64_t{5}, tensor::float32},
        std::pair{int64_t{8}, tensor::float16}}) {
    ModelGeneratorOptions o = options(bits);
    o.encoderDtype = dtype;
    writeGeneratedModel(dir_, o);
    const WeightMap weights = loadAllSafetensors(dir_);
    const auto expected = expectedTinyTensors(bits, dtype);
    // The equal count rules out extra tensors, and the loop below rules out missing ones. The
    // table holds 45 encoder and 54 decoder tensors, 99 in all.
    EXPECT_EQ(weights.size(), expected.size());
    for (const auto& [name, shapeAndType] : expected) {
      // An ASSERT, because at() on the next line would throw for a missing name.
      ASSERT_EQ(weights.count(name), 1u) << name;
      EXPECT_EQ(weights.at(name).shape(), shapeAndType.first) << name;
      EXPECT_EQ(weights.at(name).dtype(), shapeAndType.second) << name;
    }
    for (const char* file : {"vocab.json", "merges.txt", "tokenizer_config.json"}) {
      EXPECT_EQ(readFile(dir_ / file), readFile(kTokenizerDir / file)) << file;
    }
    const ModelShapes shapes = modelShapesFromJson(readFile(dir_ / "config.json"));
    // Reading config.json back must give the very shapes the generator used, or a model run
    // through its configuration would not fit its weights.
    EXPECT_EQ(shapes, generatedModelShapes(GeneratedModelSize::tiny, bits));
    EXPECT_EQ(shapes.encoder.dModel, 64);
    EXPECT_EQ(shapes.encoder.convOutInputDim, 128);
    EXPECT_EQ(shapes.decoder.numKVHeads, 2);
    EXPECT_EQ(shapes.decoder.rmsNormEps, TextDecoderConfig::small().rmsNormEps);
    // The next round writes to the same path, and loading takes in the safetensors files it finds
    // there, so the old ones must go first.
    fs::remove_all(dir_);
  }
}

TEST_F(GeneratedModel, ShardsSplitTheSameTensors) {
  writeGeneratedModel(dir_ / "one", options());
  ModelGeneratorOptions o = options();
  o.shards = 3;
  writeGeneratedModel(dir_ / "three", o);
  // Shards are numbered from 1 with five digits, as in model-00001-of-00003.safetensors.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(
        fs::exists(dir_ / "three" / ("model-0000" + std::to_string(i) + "-of-00003.safetensors")));
  }
  const WeightMap one = loadAllSafetensors(dir_ / "one"),
                  three = loadAllSafetensors(dir_ / "three");
  ASSERT_EQ(one.size(), three.size());
  for (const auto& [name, array] : one) {
    // Raw bytes are compared, which works for packed words and floats alike. Equality also needs
    // the generator to draw the same weights on both runs, whatever the shard count.
    EXPECT_EQ(std::memcmp(array.raw_data(), three.at(name).raw_data(), array.nbytes()), 0) << name;
  }
}

TEST_F(GeneratedModel, RandomDecoderGivesFiniteLogitsThatDiffer) {
  writeGeneratedModel(dir_, options());
  const WeightMap weights = loadAllSafetensors(dir_);
  const testing::ReferenceDecoder decoder(
      weights, generatedModelShapes(GeneratedModelSize::tiny, 4).decoder);
  const std::vector<float> logits =
      decoder.lastLogits(decoder.embed({151644, 8948, 198, 9707, 1879})).to_vector<float>();
  // Checked before the spread, since a NaN would make the comparisons of minmax_element
  // meaningless.
  EXPECT_TRUE(std::all_of(logits.begin(), logits.end(), [](float v) { return std::isfinite(v); }));
  const auto [low, high] = std::minmax_element(logits.begin(), logits.end());
  // Logits that were all alike would pass the finite check; a spread above 1 shows that the
  // decoder tells tokens apart.
  EXPECT_GT(*high - *low, 1.0f);
}

TEST_F(GeneratedModel, SayingDecoderEmitsTheTextThenTheEndTokenWithWideMargins) {
  const std::string text = "Hello world, this is a test.";
  audio_common::Qwen3Tokenizer tokenizer;
  tokenizer.load(kTokenizerDir / "vocab.json");
  // The expected ids come from the same tokenizer files the generator is given, so text and ids
  // cannot drift apart.
  std::vector<int64_t> expected = tokenizer.encode(text);
  expected.push_back(kEndToken);

  for (int64_t bits : {4, 5, 8}) {
    ModelGeneratorOptions o = options(bits);
    o.say = text;
    writeGeneratedModel(dir_, o);
    const WeightMap weights = loadAllSafetensors(dir_);
    // The same checkpoint is run in both precisions, as the coarser rounding of bfloat16 must not
    // change the chosen token.
    for (Dtype dtype : {tensor::float32, tensor::bfloat16}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + ", " + std::string(tensor::dtype_name(dtype)));
      const testing::ReferenceDecoder decoder(
          weights, generatedModelShapes(GeneratedModelSize::tiny, bits).decoder, dtype);
      // A chat prompt with random "audio" rows spliced in, ending in the transcript marker.
      const Array audio =
          tensor::random::normal({6, 64}, tensor::float32, 0, 1, tensor::random::key(bits));
      // 9 prompt rows, 6 audio rows and 7 closing rows give 22 rows of width 64. The random key is
      // the bit width, so the audio rows are the same on every run of the test.
      Array sequence = tensor::concatenate(
          {decoder.embed({151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669}), audio,
           decoder.embed({151670, 151645, 198, 151644, 77091, 198, 151704})},
          0);
      std::vector<int64_t> said;
      // Stops at the end token or at the expected length, so a decoder that does not stop cannot
      // loop forever. Ending too early shows up as a shorter list in the comparison below.
      while (said.size() < expected.size() && (said.empty() || said.back() != kEndToken)) {
        std::vector<float> logits = decoder.lastLogits(sequence).to_vector<float>();
        const auto top = std::max_element(logits.begin(), logits.end());
        // Must be copied before the entry is overwritten with -INFINITY, which is done so that the
        // next max_element finds the runner-up.
        const float best = *top;
        said.push_back(top - logits.begin());
        *top = -INFINITY;
        const float second = *std::max_element(logits.begin(), logits.end());
        // The lead must be at least a tenth of the best logit: with a best of 20 the second may
        // reach 18 at most.
        EXPECT_GE(best - second, 0.1f * std::abs(best)) << "after " << said.size() - 1 << " tokens";
        // Greedy decoding without a cache: the chosen token's row is appended and the whole
        // sequence is run again.
        sequence = tensor::concatenate({sequence, decoder.embed({said.back()})}, 0);
      }
      EXPECT_EQ(said, expected);
    }
    fs::remove_all(dir_);
  }
}

TEST_F(GeneratedModel, RefusesTextsItCannotSay) {
  ModelGeneratorOptions o = options();
  // Three kinds of text are refused: one that repeats a token, one that is a special token, and an
  // empty one.
  for (const std::string text : {"go go go", "<|im_end|>", ""}) {
    o.say = text;
    EXPECT_THROW(writeGeneratedModel(dir_, o), std::invalid_argument) << text;
  }
  // The first text again, this time for its message, which has to tell the user that the tokens
  // must be distinct.
  o.say = "go go go";
  try {
    writeGeneratedModel(dir_, o);
    ADD_FAILURE() << "a repeated token was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("must be distinct"), std::string::npos) << e.what();
  }
  // The tiny decoder has units for 61 tokens: 64 hidden units less the bias, "other" and
  // end units.
  const TextDecoderConfig tiny = generatedModelShapes(GeneratedModelSize::tiny, 4).decoder;
  // 64 - 3 = 61 is the largest count that fits. The ids 1000 to 1060 are distinct, so nothing but
  // the count is under test.
  std::vector<int64_t> ids(61);
  std::iota(ids.begin(), ids.end(), int64_t{1000});
  EXPECT_NO_THROW(SaidTextWeights(ids, tiny));
  // 2000 is not among the ids so far, so the refusal is due to the 62nd token and not to a repeat.
  ids.push_back(2000);
  EXPECT_THROW(SaidTextWeights(ids, tiny), std::invalid_argument);
}

TEST_F(GeneratedModel, CommandLineWritesTheModelAndRejectsBadOptions) {
  const fs::path tool = fs::path(TOLVAN_BIN_DIR) / "qwen3-asr";
  if (!fs::exists(tool)) GTEST_SKIP() << "build the qwen3-asr target to run this test";
  const auto run = [&](const std::string& args) {
    const std::string command = tool.string() + " make-model " + args + " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The single quotes keep the two words together as one argument when the shell splits the
  // command.
  EXPECT_EQ(run("--out " + dir_.string() + " --size tiny --bits 5 --shards 2 --say 'Good morning'"),
            0);
  EXPECT_TRUE(fs::exists(dir_ / "model-00001-of-00002.safetensors"));
  // Options refused for their value or absence give 2: a text with a repeated token, an
  // unsupported bit width, no output directory.
  EXPECT_EQ(run("--out " + dir_.string() + " --say 'no no no'"), 2);
  EXPECT_EQ(run("--out " + dir_.string() + " --bits 3"), 2);
  EXPECT_EQ(run("--size tiny"), 2);
  // The option itself is well formed here and the failure comes from the files it points to, hence
  // 1 and not 2.
  EXPECT_EQ(run("--out " + dir_.string() + " --tokenizer-dir /nonexistent"), 1);
}

}  // namespace
}  // namespace qwen3_asr
