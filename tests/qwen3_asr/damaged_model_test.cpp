// Damaged model directories, made from a generated tiny model the way a cut-short
// download, a bad conversion or a careless copy would damage them: loading fails before
// any weight is applied, with a message that names the tensor or file and what is wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "qwen3_asr/qwen3_asr_model.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;
using Tensors = tensor::SafetensorsTensors;

constexpr const char* kTinyId = "test/Qwen3-ASR-0.6B-4bit";

// Generates one intact model for the whole suite and lets each case damage a copy of it. The
// intact directory must stay unchanged, since it is the source of later copies and supplies the
// config.json that load passes.
class DamagedModel : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the model is generated a single time. The
  // process id in the name keeps concurrent runs apart.
  static void SetUpTestSuite() {
    tiny_ =
        new fs::path(fs::temp_directory_path() / ("tolvan_damaged_" + std::to_string(::getpid())));
    ModelGeneratorOptions o;
    o.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
    writeGeneratedModel(*tiny_, o);
  }
  static void TearDownTestSuite() {
    // The directory goes first, because its path is read through the pointer deleted next.
    fs::remove_all(*tiny_);
    delete tiny_;
  }
  void TearDown() override { fs::remove_all(copy_); }

  // A fresh copy of the tiny model.
  const fs::path& copy() {
    // The name is the same for every copy, so the old directory is removed first; otherwise files
    // from the previous case would remain and fs::copy would fail on those that already exist.
    // Without the recursive option only the files directly inside the model directory are copied.
    // The returned path is reused by the next call, which replaces the contents.
    copy_ = tiny_->string() + "_copy";
    fs::remove_all(copy_);
    fs::copy(*tiny_, copy_);
    return copy_;
  }

  // What loading `dir` throws ("" when it loads), and what it printed on standard output.
  static std::pair<std::string, std::string> load(const fs::path& dir) {
    ::testing::internal::CaptureStdout();
    // Stays empty when loading succeeds, so a damage case that loads fails its message search.
    // Catching the exception here also lets the capture of standard output be ended on both paths.
    std::string error;
    try {
      // The configuration path points at the intact model, not at the copy, so the shapes are the
      // same in every case and only the directory being loaded varies.
      Qwen3ASRModel::load(dir, kTinyId, std::nullopt, *tiny_ / "config.json");
    } catch (const std::exception& e) {
      error = e.what();
    }
    return {error, ::testing::internal::GetCapturedStdout()};
  }

  static fs::path* tiny_;
  fs::path copy_;
};
fs::path* DamagedModel::tiny_ = nullptr;

// Rewrites the model's one weight file after `change`.
void rewriteWeights(const fs::path& dir, const std::function<void(Tensors&)>& change) {
  const std::string file = (dir / "model.safetensors").string();
  Tensors tensors = tensor::load_safetensors(file).first;  // maps the file: unlink is safe
  change(tensors);
  // The loaded tensors may still refer to the mapped file. Removing the name first makes the save
  // create a new file, where writing over the old one would change the data still being read from
  // it.
  fs::remove(file);
  tensor::save_safetensors(file, tensors);
}

void eraseWithPrefix(Tensors& tensors, const std::string& prefix) {
  // The trailing dot in the callers' prefixes ends the match at a whole name part. "model."
  // removes the decoder's tensors and leaves those under "audio_tower." alone.
  std::erase_if(tensors, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void retype(Tensors& tensors, const std::string& name, tensor::Dtype dtype) {
  // Keeps the name and shape and changes only the element type. The lookup with at throws for an
  // unknown name, so a mistyped one cannot quietly add a new tensor.
  tensors.insert_or_assign(name, tensor::astype(tensors.at(name), dtype));
}

// A weight file written byte by byte: header text, then data.
void writeRawWeights(const fs::path& file, const std::string& header, const std::string& data) {
  // A safetensors file starts with the header length as 8 bytes, lowest byte first: a length of
  // 300 (0x12C) is stored as 2C 01 and six zero bytes. Header and data are written without any
  // check, which allows files that save_safetensors would not be asked to produce.
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(uint64_t{header.size()} >> (8 * i));
  std::ofstream(file, std::ios::binary) << bytes << header << data;
}

TEST_F(DamagedModel, LoadingFailsNamingWhatIsWrong) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a decoder tensor missing",
       [](const fs::path& d) {
         rewriteWeights(d, [](Tensors& t) { t.erase("model.layers.1.mlp.down_proj.scales"); });
       },
       "Missing required weight: model.layers.1.mlp.down_proj.scales"},
      {"an encoder tensor missing",
       [](const fs::path& d) {
         rewriteWeights(d, [](Tensors& t) { t.erase("audio_tower.layers.0.fc1.bias"); });
       },
       "Missing required weight: audio_tower.layers.0.fc1.bias"},
      {"the embedding table missing",
       [](const fs::path& d) {
         // The embedding is stored as several tensors, so the expected message stops at the shared
         // prefix and does not fix which one is reported first.
         rewriteWeights(d, [](Tensors& t) { eraseWithPrefix(t, "model.embed_tokens."); });
       },
       "Missing required weight: model.embed_tokens."},
      {"every decoder tensor missing",
       [](const fs::path& d) {
         rewriteWeights(d, [](Tensors& t) { eraseWithPrefix(t, "model."); });
       },
       "Missing required weight: model."},
      {"a tensor in two shards",
       [](const fs::path& d) {
         // The copy's own weight file is left as it is; the second file only repeats a name that
         // the first already holds.
         tensor::save_safetensors((d / "model-extra.safetensors").string(),
                                  {{"model.norm.weight", tensor::ones({64}, tensor::bfloat16)}});
       },
       "tensor model.norm.weight is stored twice, in model-extra.safetensors and in "
       "model.safetensors"},
      {"overlapping data ranges",
       [](const fs::path& d) {
         // Each entry is consistent by itself: two F32 values take 8 bytes, which both ranges
         // span, and the 12 data bytes reach the end of the second. Only bytes 4 to 8, claimed by
         // both, are wrong.
         writeRawWeights(d / "extra.safetensors",
                         R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
                         R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
                         std::string(12, '\0'));
       },
       "'a' [0, 8] and 'b' [4, 12] overlap"},
      {"scales in float16",
       [](const fs::path& d) {
         rewriteWeights(d, [](Tensors& t) {
           // float16 and bfloat16 both take 2 bytes, so the tensor's shape and byte count stay
           // right and only a comparison of the element type can notice.
           retype(t, "model.layers.0.self_attn.q_proj.scales", tensor::float16);
         });
       },
       "tensor model.layers.0.self_attn.q_proj.scales in model.safetensors is float16 [64, 1], "
       "but this model needs bfloat16 [64, 1]"},
      {"biases in float32",
       [](const fs::path& d) {
         rewriteWeights(d, [](Tensors& t) {
           retype(t, "model.layers.1.mlp.up_proj.biases", tensor::float32);
         });
       },
       "tensor model.layers.1.mlp.up_proj.biases in model.safetensors is float32"},
      {"embedding scales in float32",
       [](const fs::path& d) {
         rewriteWeights(
             d, [](Tensors& t) { retype(t, "model.embed_tokens.scales", tensor::float32); });
       },
       "tensor model.embed_tokens.scales in model.safetensors is float32"},
      {"a norm weight in float32",
       [](const fs::path& d) {
         rewriteWeights(d, [](Tensors& t) {
           retype(t, "model.layers.0.self_attn.q_norm.weight", tensor::float32);
         });
       },
       "tensor model.layers.0.self_attn.q_norm.weight in model.safetensors is float32 [16], but "
       "this model needs bfloat16 [16]"},
      {"an empty vocabulary",
       [](const fs::path& d) { std::ofstream(d / "vocab.json", std::ios::trunc) << "{}"; },
       "vocab.json' holds no tokens"},
      {"two tokens with one id",
       [](const fs::path& d) {
         std::ofstream(d / "vocab.json", std::ios::trunc) << R"({"a":7,"b":7})";
       },
       "gives the id 7 to two tokens"},
      {"a negative id",
       [](const fs::path& d) { std::ofstream(d / "vocab.json", std::ios::trunc) << R"({"a":-1})"; },
       "the id -1, outside 0..2147483647"},
      {"no tokenizer_config.json",
       [](const fs::path& d) { fs::remove(d / "tokenizer_config.json"); },
       "tokenizer_config.json' is missing"},
      {"a FIFO for a weight file",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "z.safetensors").c_str(), 0600), 0); },
       "z.safetensors' is a pipe (FIFO), not a regular file"},
  };
  // Every case starts from a fresh copy, so damage does not add up and the order of the cases does
  // not matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path& dir = copy();
    c.damage(dir);
    const auto [error, printed] = load(dir);
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // Nothing was applied: the check comes first.
    EXPECT_EQ(printed.find("Applied weights"), std::string::npos) << printed;
  }
}

// Tensors left over are not an error: loading succeeds and the names are printed. Layers 2 and 3
// are among them because the tiny model's decoder stops at layer 1.
TEST_F(DamagedModel, TensorsOfLayersTheModelDoesNotHaveAreNamedAndLeftOut) {
  const fs::path& dir = copy();
  Tensors extra;
  for (const char* name : {"model.layers.7.mlp.up_proj.weight", "audio_tower.layers.9.fc1.bias",
                           "lm_head.weight", "model.layers.2.input_layernorm.weight",
                           "model.layers.3.input_layernorm.weight", "z.extra"}) {
    // The names are added out of order on purpose of the check below: the message lists them
    // sorted, shows five of the six, and stands "..." in for the last, z.extra.
    extra.emplace(name, tensor::ones({2}));
  }
  // Goes into a second weight file, so the tensors the model needs stay untouched.
  tensor::save_safetensors((dir / "model-extra.safetensors").string(), extra);
  const auto [error, printed] = load(dir);
  EXPECT_EQ(error, "");
  EXPECT_NE(
      printed.find("Ignoring 6 tensors the model does not use: audio_tower.layers.9.fc1.bias, "
                   "lm_head.weight, model.layers.2.input_layernorm.weight, "
                   "model.layers.3.input_layernorm.weight, "
                   "model.layers.7.mlp.up_proj.weight, ...\n"),
      std::string::npos)
      << printed;
}

}  // namespace
}  // namespace qwen3_asr
