/*
 * Tests the functions that copy checkpoint tensors into layers, and the directory loader that
 * builds the name-to-tensor map they read from. The table from applierCases() drives one loop that
 * checks which parameters change when the prefix matches and that the layer stays as it was when
 * it does not, comparing snapshots taken with values(). Further tests cover axis permutation for
 * convolutions, the typed mismatch errors of the checked quantized appliers, and merging and
 * prefix selection across files in a temporary directory. Nothing is shared between tests: layers,
 * maps and directories are built afresh in each.
 */
#include "model_common/weight_appliers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/safetensors.h"

namespace model_common {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Shape;
namespace loader = CommonWeightLoader;

// Constant tensors compare exactly after a float round trip, and giving each parameter of a case
// its own constant makes a swapped weight and bias show up.
Array filled(Shape shape, float value) { return tensor::full(std::move(shape), value); }

// What an applier read from a map holding every tensor a layer could take under "p".
struct ApplierCase {
  std::string name;
  // A factory rather than an instance, because the test needs two untouched layers per case: one
  // for the found path and one for the missing path.
  std::function<std::unique_ptr<Module>()> make;
  // Casts the module statically to a concrete type, so it must be paired with a make that builds
  // exactly that type or a subclass; a mismatched pair is undefined behaviour, not a test failure.
  std::function<void(Module&, const WeightMap&)> apply;
  WeightMap checkpoint;               // tensors under the prefix "p"
  // Paths as parameters() spells them, without "p."; the test puts the prefix back to find the
  // tensor, so each entry needs a matching checkpoint key or at() throws.
  std::vector<std::string> replaced;  // parameters that take a tensor
};

std::vector<ApplierCase> applierCases() {
  const auto quantized = [](int64_t rows, int64_t cols) {
    // Group size 64 at 4 bits: a row of 64 columns forms one group and packs into 64 * 4 / 32 = 8
    // words.
    return tensor::quantize(filled({rows, cols}, 0.5f), 64, 4);
  };
  // One 8 x 64 set serves several cases, since a linear layer from 64 to 8, an embedding of 8 rows
  // by 64 and the MLP's gate projection all store their weight in that shape.
  const auto [qw, qs, qb] = quantized(8, 64);
  return {
      {"linear",
       [] { return std::make_unique<Linear>(4, 2); },
       [](Module& m, const WeightMap& w) {
         loader::applyLinearWeights(static_cast<Linear&>(m), "p", w);
       },
       {{"p.weight", filled({2, 4}, 1)}, {"p.bias", filled({2}, 2)}},
       {"weight", "bias"}},
      {"layer norm",
       [] { return std::make_unique<LayerNorm>(4, 1e-5f); },
       [](Module& m, const WeightMap& w) {
         loader::applyLayerNormWeights(static_cast<LayerNorm&>(m), "p", w);
       },
       {{"p.weight", filled({4}, 3)}, {"p.bias", filled({4}, 4)}},
       {"weight", "bias"}},
      {"rms norm",
       [] { return std::make_unique<RMSNorm>(4, 1e-5f); },
       [](Module& m, const WeightMap& w) {
         // The checkpoint also offers "p.bias", which is absent from the replaced list: a surplus
         // tensor has to be ignored rather than rejected.
         loader::applyRMSNormWeights(static_cast<RMSNorm&>(m), "p", w);
       },
       {{"p.weight", filled({4}, 5)}, {"p.bias", filled({4}, 6)}},
       {"weight"}},
      {"embedding",
       [] { return std::make_unique<Embedding>(3, 4); },
       [](Module& m, const WeightMap& w) {
         loader::applyEmbeddingWeights(static_cast<Embedding&>(m), "p", w);
       },
       {{"p.weight", filled({3, 4}, 7)}},
       {"weight"}},
      {"quantized linear",
       [] { return preQuantized(64, 8, true, 64, 4); },
       [](Module& m, const WeightMap& w) {
         loader::applyQuantizedLinearWeights(static_cast<LinearLayer&>(m), "p", w);
       },
       {{"p.weight", qw}, {"p.scales", qs}, {"p.biases", qb}, {"p.bias", filled({8}, 1)}},
       {"weight", "scales", "biases", "bias"}},
      // A dense layer takes only the weight and bias, even when scales exist.
      {"quantized applier on a dense layer",
       [] { return std::make_unique<Linear>(4, 2); },
       [](Module& m, const WeightMap& w) {
         loader::applyQuantizedLinearWeights(static_cast<LinearLayer&>(m), "p", w);
       },
       {{"p.weight", filled({2, 4}, 1)},
        {"p.scales", filled({2, 1}, 1)},
        {"p.bias", filled({2}, 2)}},
       {"weight", "bias"}},
      {"maybe-quantized on a quantized layer",
       [] { return preQuantized(64, 8, false, 64, 4); },
       [](Module& m, const WeightMap& w) {
         loader::applyMaybeQuantizedLinearWeights(static_cast<LinearLayer&>(m), "p", w);
       },
       {{"p.weight", qw}, {"p.scales", qs}, {"p.biases", qb}},
       {"weight", "scales", "biases"}},
      {"quantized embedding",
       [] { return std::make_unique<PreQuantizedEmbedding>(8, 64, 64, 4); },
       [](Module& m, const WeightMap& w) {
         loader::applyQuantizedEmbeddingWeights(static_cast<PreQuantizedEmbedding&>(m), "p", w);
       },
       {{"p.weight", qw}, {"p.scales", qs}, {"p.biases", qb}},
       {"weight", "scales", "biases"}},
      {"mlp",
       [] { return std::make_unique<MLP>(4, 6); },
       [](Module& m, const WeightMap& w) { loader::applyMLPWeights(static_cast<MLP&>(m), "p", w); },
       {{"p.gate_proj.weight", filled({6, 4}, 1)},
        {"p.up_proj.weight", filled({6, 4}, 2)},
        {"p.down_proj.weight", filled({4, 6}, 3)}},
       {"gate_proj.weight", "up_proj.weight", "down_proj.weight"}},
      {"quantized mlp",
       [] { return std::make_unique<QuantizedMLP>(64, 8, 64, 4); },
       [](Module& m, const WeightMap& w) {
         // Tensors exist for gate_proj alone, so the up and down projections must keep their
         // initial values; a partly filled map is not an error for this applier.
         loader::applyQuantizedMLPWeights(static_cast<QuantizedMLP&>(m), "p", w);
       },
       {{"p.gate_proj.weight", qw}, {"p.gate_proj.scales", qs}, {"p.gate_proj.biases", qb}},
       {"gate_proj.weight", "gate_proj.scales", "gate_proj.biases"}},
  };
}

// Copies the values out, so a snapshot stays as it was when the layer is updated later. Shapes and
// dtypes are not part of the comparison.
std::map<std::string, std::vector<float>> values(const Module& m) {
  std::map<std::string, std::vector<float>> out;
  for (const auto& [path, array] : m.parameters()) out[path] = array.to_vector<float>();
  return out;
}

TEST(WeightAppliers, TakeWhatIsFoundSkipWhatIsMissingAndIgnoreFreezing) {
  for (const ApplierCase& c : applierCases()) {
    SCOPED_TRACE(c.name);
    // Found: every listed parameter takes its tensor, also when the layer is frozen.
    auto layer = c.make();
    // Frozen before the call, so an applier that touched just the trainable parameters would leave
    // the old values and fail below.
    layer->freeze();
    const auto before = values(*layer);
    c.apply(*layer, c.checkpoint);
    const auto after = values(*layer);
    for (const auto& [path, value] : after) {
      const bool replaced =
          std::find(c.replaced.begin(), c.replaced.end(), path) != c.replaced.end();
      if (replaced) {
        EXPECT_EQ(value, c.checkpoint.at("p." + path).to_vector<float>()) << path;
      } else {
        // Covers parameters the case does not list; at() also throws if applying made a parameter
        // appear that was not there before.
        EXPECT_EQ(value, before.at(path)) << path;
      }
    }
    // Missing: a map without the prefix leaves the layer untouched.
    auto fresh = c.make();
    // Needs a new layer, because the first one already holds the checkpoint's values and a wrong
    // second write of them would go unseen.
    const auto untouched = values(*fresh);
    WeightMap elsewhere;
    for (const auto& [name, array] : c.checkpoint) {
      std::string renamed = name;
      renamed[0] = 'q';  // "p.weight" -> "q.weight"
      elsewhere.emplace(renamed, array);
    }
    c.apply(*fresh, elsewhere);
    EXPECT_EQ(values(*fresh), untouched);
  }
}

TEST(WeightAppliers, ConvolutionWeightsArePermutedOnRequest) {
  struct Conv1d : Module {
    Conv1d() : weight(tensor::zeros({2, 3, 4})), bias(tensor::zeros({2})) {
      // Registration takes the member's address, so updates made through the module are visible in
      // conv.weight, and the object must stay where it is.
      registerParameter("weight", &weight);
      registerParameter("bias", &bias);
    }
    Array weight, bias;
  };
  const Array stored = tensor::reshape(tensor::arange(0, 24), {2, 4, 3});  // [out, in, kernel]
  Conv1d conv;
  // The permutation turns [2, 4, 3] into the layer's [out, kernel, in] = [2, 3, 4]. Because arange
  // values are distinct, a wrong axis order shows: the result starts 0, 3, 6, 9, 1.
  loader::applyConv1dWeights(conv, "c", {{"c.weight", stored}}, true);
  EXPECT_EQ(conv.weight.to_vector<float>(),
            tensor::transpose(stored, {0, 2, 1}).to_vector<float>());
  const Array transposedStored = tensor::reshape(tensor::arange(0, 24), {4, 2, 3});  // [in, out, k]
  // Here the output axis is second in the stored tensor, so the order is {1, 2, 0}: [4, 2, 3]
  // becomes [2, 3, 4] and starts 0, 6, 12, 18, 1.
  loader::applyConvTransposed1dWeights(conv, "c", {{"c.weight", transposedStored}}, true);
  EXPECT_EQ(conv.weight.to_vector<float>(),
            tensor::transpose(transposedStored, {1, 2, 0}).to_vector<float>());
  // Without the permutation the tensor goes in as stored, even though its shape differs from the
  // weight it replaces.
  loader::applyConv1dWeights(conv, "c", {{"c.weight", stored}}, false);
  EXPECT_EQ(conv.weight.shape(), (Shape{2, 4, 3}));
}

TEST(CheckedQuantizedAppliers, ExplainEachMismatchInWords) {
  const int64_t rows = 16;
  const auto u32 = [](Shape s) { return tensor::zeros(std::move(s), tensor::uint32); };
  const auto bf = [](Shape s) { return tensor::zeros(std::move(s), tensor::bfloat16); };
  struct Case {
    WeightMap checkpoint;
    QuantizedWeightMismatch::Kind kind;
    std::string text;
  };
  // The layer expects 1024 * 4 / 32 = 128 words and 1024 / 64 = 16 scales per row. So 256 words
  // imply 256 * 32 / 1024 = 8 bits, and 32 scales imply groups of 1024 / 32 = 32. Three scales do
  // not divide 1024, which leaves a plain shape mismatch. In the last case 2^58 words times 32
  // bits would be 2^63, one more than int64_t can hold.
  const std::vector<Case> cases{
      {{{"m.l.scales", bf({rows, 16})}},
       QuantizedWeightMismatch::Kind::missingWeight,
       "Quantized weight missing from checkpoint: m.l.weight"},
      {{{"m.l.weight", u32({rows, 128})}},
       QuantizedWeightMismatch::Kind::missingScales,
       "Quantized weight m.l.weight has no matching m.l.scales"},
      {{{"m.l.weight", u32({rows, 256})}, {"m.l.scales", bf({rows, 16})}},
       QuantizedWeightMismatch::Kind::bits,
       "Quantization mismatch at m.l: config declares 4-bit weights but the checkpoint is packed "
       "8-bit. Fix the model config's quantization_bits rather than loading it as 4-bit."},
      {{{"m.l.weight", u32({rows, 128})}, {"m.l.scales", bf({rows, 32})}},
       QuantizedWeightMismatch::Kind::groupSize,
       "Quantization mismatch at m.l: config declares group size 64 but the checkpoint's scales "
       "imply 32. Fix the model config's quantization_group_size."},
      {{{"m.l.weight", u32({rows, 128})}, {"m.l.scales", bf({rows, 3})}},
       QuantizedWeightMismatch::Kind::shape,
       "Weight shape mismatch at m.l.scales: expected [16, 16], got [16, 3]"},
      {{{"m.l.weight", u32({rows, 128, 1})}, {"m.l.scales", bf({rows, 16})}},
       QuantizedWeightMismatch::Kind::shape,
       "Weight shape mismatch at m.l.weight: expected [16, 128], got [16, 128, 1]"},
      // Absurd dimensions of an empty tensor: the shape arithmetic must not overflow.
      {{{"m.l.weight", u32({rows, int64_t{1} << 58, 0})}, {"m.l.scales", bf({rows, 16})}},
       QuantizedWeightMismatch::Kind::shape,
       "Weight shape mismatch at m.l.weight: expected [16, 128], got [16, 288230376151711744, 0]"},
  };
  for (const Case& c : cases) {
    // Both layer kinds have the same packed shapes here, so each case must give the same kind and
    // text for either.
    for (bool embedding : {false, true}) {
      SCOPED_TRACE(c.text);
      // in = 1024 at 4 bits and group size 64.
      std::unique_ptr<Module> layer;
      std::function<void()> apply;
      if (embedding) {
        auto e = std::make_unique<PreQuantizedEmbedding>(rows, 1024, 64, 4);
        // The init-capture stores the raw pointer, since the unique_ptr is moved into layer below;
        // the object itself does not move, so the pointer stays valid while layer lives.
        apply = [&, e = e.get()] {
          loader::applyCheckedQuantizedEmbeddingWeights(*e, "m.l", c.checkpoint);
        };
        layer = std::move(e);
      } else {
        auto l = preQuantized(1024, rows, false, 64, 4);
        apply = [&, l = l.get()] {
          loader::applyCheckedQuantizedLinearWeights(*l, "m.l", c.checkpoint);
        };
        layer = std::move(l);
      }
      const auto before = values(*layer);
      try {
        apply();
        // Records the failure without leaving the test, so the unchanged-layer check below still
        // runs.
        ADD_FAILURE() << "no mismatch reported";
      } catch (const QuantizedWeightMismatch& e) {
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(std::string(e.what()), c.text);
      }
      // A rejected checkpoint must leave no partial update, so the checks have to come before the
      // first write.
      EXPECT_EQ(values(*layer), before);
    }
  }
}

TEST(CheckedQuantizedAppliers, ApplyMatchingTensors) {
  auto layer = preQuantized(128, 16, false, 64, 4);
  const auto [w, s, b] = tensor::quantize(filled({16, 128}, 0.25f), 64, 4);
  loader::applyCheckedQuantizedLinearWeights(*layer, "l",
                                             {{"l.weight", w}, {"l.scales", s}, {"l.biases", b}});
  // With 128 columns and groups of 64 there are two scales per row, read back through the layer's
  // quantized view instead of parameters().
  EXPECT_EQ(layer->quantizedWeights().get("scales").to_vector<float>(), s.to_vector<float>());
}

class LoadAllSafetensors : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the fixture's tests in separate directories.
    dir_ = fs::temp_directory_path() /
           ("appliers-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run may have left, as stray files would change the merged
    // result.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LoadAllSafetensors, MergesFilesInNameOrderAndSelectsByPrefix) {
  // The second shard is written first, so a loader that followed creation order would end with
  // model.a = 1 instead of 2.
  tensor::save_safetensors((dir_ / "model-00002-of-00002.safetensors").string(),
                           {{"model.a", filled({1}, 2)}, {"audio_tower.b", filled({1}, 3)}});
  tensor::save_safetensors((dir_ / "model-00001-of-00002.safetensors").string(),
                           {{"model.a", filled({1}, 1)}, {"model.c", filled({1}, 4)}});
  tensor::save_safetensors((dir_ / "ignored.SAFETENSORS").string(), {{"model.a", filled({1}, 9)}});

  const WeightMap all = loader::loadAllSafetensors(dir_);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.at("model.a").item<float>(), 2.0f);  // the later file wins
  // Selection and stripping together: model.a and model.c become "a" and "c", while audio_tower.b
  // is dropped.
  const WeightMap stripped = loader::loadAllSafetensors(dir_, "model.", true);
  EXPECT_EQ(stripped.size(), 2u);
  EXPECT_EQ(stripped.at("c").item<float>(), 4.0f);
  const WeightMap kept = loader::loadAllSafetensors(dir_, "model.", false);
  EXPECT_EQ(kept.count("model.c"), 1u);
  EXPECT_EQ(kept.count("audio_tower.b"), 0u);
}

TEST_F(LoadAllSafetensors, ADirectoryWithoutWeightFilesIsNoWeightsFound) {
  // The extension match is case-sensitive, so a directory holding just this file counts as empty.
  tensor::save_safetensors((dir_ / "weights.SAFETENSORS").string(), {{"a", filled({1}, 1)}});
  try {
    loader::loadAllSafetensors(dir_);
    FAIL() << "expected noWeightsFound";
  } catch (const WeightLoadingError& e) {
    EXPECT_EQ(e.kind(), WeightLoadingError::Kind::noWeightsFound);
    EXPECT_EQ(std::string(e.what()), "No safetensors files found in: " + dir_.string());
  }
  // A missing directory surfaces as the filesystem's own exception, distinct from an existing
  // directory with no weights.
  EXPECT_THROW(loader::loadAllSafetensors(dir_ / "absent"), fs::filesystem_error);
}

TEST(WeightLoadingError, DescribesEachCase) {
  // The pointer from what() belongs to a temporary that lives until the end of the full
  // expression, so the comparison has to happen within the same statement.
  EXPECT_STREQ(WeightLoadingError::incompatibleWeights("4-bit model").what(),
               "Incompatible weights: 4-bit model");
  EXPECT_STREQ(WeightLoadingError::missingRequiredWeight("model.norm.weight").what(),
               "Missing required weight: model.norm.weight");
}

}  // namespace
}  // namespace model_common
