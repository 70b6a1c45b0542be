// The transcription pipeline on generated tiny models: prompt, splice, options, output,
// batch modes, unloading and damaged model directories.
#include "qwen3_asr/qwen3_asr_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio_common/errors.h"
#include "model_common/weight_appliers.h"
#include "qwen3_asr/prompt.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;
using tensor::Array;

// The tokenizer files come from the source tree, so the tests run from any working directory.
const fs::path kTokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
constexpr const char* kTinyId = "test/Qwen3-ASR-0.6B-4bit";

// A generated tiny model in a folder of its own, removed at the end.
struct TinyModelDir {
  // The process id keeps test processes that run at the same time apart. Within one process each
  // test must pass its own name, because a folder that already has the name is deleted before the
  // model is written.
  explicit TinyModelDir(const std::string& name, const std::optional<std::string>& say = {}) {
    dir =
        fs::temp_directory_path() / ("tolvan_pipeline_" + std::to_string(::getpid()) + "_" + name);
    fs::remove_all(dir);
    ModelGeneratorOptions o;
    o.tokenizerDir = kTokenizerDir;
    o.say = say;
    writeGeneratedModel(dir, o);
  }
  // The tests declare the folder before the model they load from it, so the model pointer is
  // released first and the files outlive it.
  ~TinyModelDir() { fs::remove_all(dir); }
  std::shared_ptr<Qwen3ASRModel> load() const {
    return Qwen3ASRModel::load(dir, kTinyId, std::nullopt, dir / "config.json");
  }
  fs::path dir;
};

// Samples at 16 kHz with amplitude 0.1. The step is in radians per sample: 0.05 * 16000 / (2 * pi)
// is about 127 Hz. Another step gives different audio of the same length.
std::vector<float> tone(double seconds, double step = 0.05) {
  std::vector<float> samples(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * std::sin(i * step);
  return samples;
}

TEST(Prompt, LayoutForEveryContextAndLanguage) {
  audio_common::Qwen3Tokenizer tokenizer;
  tokenizer.load(kTokenizerDir / "vocab.json");
  const std::vector<int32_t> system{151644, 8948, 198}, endSystem{151645, 198},
      user{151644, 872, 198, 151669}, afterAudio{151670, 151645, 198, 151644, 77091, 198};
  struct Case {
    std::optional<std::string> context, language;
    std::vector<int32_t> contextIds, languageIds;
  };
  // An empty context counts as no context, but an empty language is not the same as none: it still
  // adds two ids, while std::nullopt adds nothing.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, {}, {}},
      {"", std::nullopt, {}, {}},
      {"Ada Lovelace", std::nullopt, {95347, 34293, 301, 578}, {}},
      {std::nullopt, "", {}, {11528, 220}},
      {"", "English", {}, {11528, 6364}},
      {"Ada Lovelace", "English", {95347, 34293, 301, 578}, {11528, 6364}},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> expected = system;
    expected.insert(expected.end(), c.contextIds.begin(), c.contextIds.end());
    expected.insert(expected.end(), endSystem.begin(), endSystem.end());
    expected.insert(expected.end(), user.begin(), user.end());
    // Taken before the placeholders are appended, so it is the index of the first audio row: 3 + 2
    // + 4 = 9 without context, 13 with the four context ids.
    const auto audioStart = static_cast<int64_t>(expected.size());
    // One placeholder per audio token, matching the 3 passed to buildPrompt below.
    expected.insert(expected.end(), 3, 151676);
    expected.insert(expected.end(), afterAudio.begin(), afterAudio.end());
    expected.insert(expected.end(), c.languageIds.begin(), c.languageIds.end());
    expected.push_back(151704);
    const Prompt p = buildPrompt(3, c.context, c.language, &tokenizer);
    EXPECT_EQ(p.ids, expected) << c.context.value_or("(none)") << " / "
                               << c.language.value_or("(none)");
    EXPECT_EQ(p.audioStart, audioStart);
  }
  // Without a tokenizer, context and language add nothing.
  EXPECT_EQ(buildPrompt(0, "Ada", "English", nullptr).ids.size(), 3u + 2 + 4 + 6 + 1);
}

TEST(Prompt, SpliceReplacesExactlyThePlaceholderRows) {
  // Row r holds 2r and 2r + 1. These small integers are exact in bfloat16, so the values can be
  // compared without a tolerance.
  const Array embeddings =
      tensor::reshape(tensor::arange(0, 7 * 2, 1, tensor::bfloat16), {1, 7, 2});
  const Array audio = tensor::array<float>({-1, -2, -3, -4}, {1, 2, 2});
  // Two audio rows placed at row 3 replace rows 3 and 4, the values 6 to 9, and leave their
  // neighbours alone. The float32 audio must take the type of the embeddings instead of widening
  // the result.
  const Array spliced = spliceAudio(embeddings, audio, 3);
  EXPECT_EQ(spliced.dtype(), tensor::bfloat16);
  EXPECT_EQ(spliced.to_vector<float>(),
            (std::vector<float>{0, 1, 2, 3, 4, 5, -1, -2, -3, -4, 10, 11, 12, 13}));
}

TEST(Prompt, TranscriptIsCutAfterTheFirstMarker) {
  // Spaces and tabs around the text after the marker are dropped, but newlines stay. Text without
  // a marker comes back untouched, outer spaces included, and a second marker is kept as ordinary
  // text.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"language English<asr_text>  hello world \t", "hello world"},
      {"  no marker here ", "  no marker here "},
      {"a<asr_text> one <asr_text> two", "one <asr_text> two"},
      {"<asr_text>\nline\n", "\nline\n"},
      {"<asr_text>   ", ""},
  };
  for (const auto& [decoded, transcript] : cases)
    EXPECT_EQ(transcriptAfterMarker(decoded), transcript);
}

// The second argument is the length in seconds. Exactly 15 seconds still counts as short, and a
// single 16 kHz sample more switches the n-gram size from 0 to 3. A size the caller has set wins
// over the rule, and a long-input size of 0 turns the rule off.
TEST(DecodingOptions, LongInputRule) {
  Qwen3DecodingOptions helper;
  EXPECT_EQ(Qwen3ASRModel::effectiveOptions(helper, 15.0).noRepeatNgramSize, 0);
  EXPECT_EQ(Qwen3ASRModel::effectiveOptions(helper, 15.0 + 1.0 / 16000).noRepeatNgramSize, 3);
  Qwen3DecodingOptions bigram = helper;
  bigram.noRepeatNgramSize = 2;
  EXPECT_EQ(Qwen3ASRModel::effectiveOptions(bigram, 60).noRepeatNgramSize, 2);
  Qwen3DecodingOptions off = helper;
  off.longInputNoRepeatNgramSize = 0;
  EXPECT_EQ(Qwen3ASRModel::effectiveOptions(off, 60).noRepeatNgramSize, 0);
}

TEST(Pipeline, ASayingModelTranscribesToItsText) {
  const TinyModelDir tiny("say", "Hello world, this is a test.");
  const auto model = tiny.load();
  const std::vector<float> audio = tone(2.0);
  EXPECT_EQ(model->transcribe(audio, 16000, Qwen3DecodingOptions{}),
            "Hello world, this is a test.");
  // Sixteen seconds lies beyond the 15-second limit of the long-input rule, and this call uses the
  // overload that takes a language. The text must come out the same.
  EXPECT_EQ(model->transcribe(tone(16.0), 16000, "English"), "Hello world, this is a test.");
  Qwen3DecodingOptions limited;
  // With a limit of 1 the first word is all that is left. The limit 0 below means no output at
  // all, not an unlimited one.
  limited.maxTokens = 1;
  EXPECT_EQ(model->transcribe(audio, 16000, limited), "Hello");
  limited.maxTokens = 0;
  EXPECT_EQ(model->transcribe(audio, 16000, limited), "");
}

TEST(Pipeline, BatchModesEqualOneByOne) {
  const TinyModelDir tiny("batch");
  const auto model = tiny.load();
  // Two clips of equal length and a longer one, so a batch has to handle both equal and unequal
  // lengths. The spans below only view these vectors, which must stay alive and unchanged.
  const std::vector<float> a = tone(1.0), b = tone(1.0, 0.07), c = tone(2.3, 0.02);
  const std::vector<std::span<const float>> audios{a, b, c};
  Qwen3DecodingOptions options;
  // The second batch call passes the same limit of 5 as a plain argument. The two must agree, or
  // the texts would differ in length from those in alone.
  options.maxTokens = 5;
  std::vector<std::string> alone;
  for (const auto& audio : audios) alone.push_back(model->transcribe(audio, 16000, options));
  EXPECT_EQ(
      model->transcribeBatch(audios, 16000, std::nullopt, std::nullopt, std::nullopt, options),
      alone);
  ::setenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE", "1", 1);
  // The variable is set for this call and removed right after it, so that later tests in the same
  // process don't inherit the mode.
  EXPECT_EQ(model->transcribeBatch(audios, 16000, std::nullopt, 5, std::nullopt), alone);
  ::unsetenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE");
  EXPECT_TRUE(model->transcribeBatch({}, 16000, std::nullopt, 5, std::nullopt).empty());
}

TEST(Pipeline, UnloadFreesTheParameters) {
  const TinyModelDir tiny("unload");
  const auto model = tiny.load();
  EXPECT_TRUE(model->isLoaded());
  EXPECT_GT(model->memoryFootprint(), 0);
  model->unload();
  EXPECT_FALSE(model->isLoaded());
  EXPECT_EQ(model->memoryFootprint(), 0);
  // Written as try and catch because the message is checked as well as the type. FAIL is reached
  // when nothing was thrown, and an exception of another type leaves the test and fails it.
  try {
    model->transcribeThrowing(tone(1.0), 16000, Qwen3DecodingOptions{});
    FAIL() << "an unloaded model transcribed";
  } catch (const audio_common::AudioModelError& e) {
    EXPECT_NE(std::string(e.what()).find("Model is not loaded"), std::string::npos) << e.what();
  }
}

TEST(Pipeline, CancellationPropagates) {
  const TinyModelDir tiny("cancel");
  const auto model = tiny.load();
  // The callback throws on its first, second, third or fourth call, so one second of audio must
  // lead to at least four checks. The same model serves all four rounds and therefore has to stay
  // usable after a cancelled run.
  for (int cancelAt : {1, 2, 3, 4}) {
    int calls = 0;
    EXPECT_THROW(model->transcribeCheckingCancellation(tone(1.0), 16000, Qwen3DecodingOptions{},
                                                       [&] {
                                                         if (++calls == cancelAt)
                                                           throw std::runtime_error("stop");
                                                       }),
                 std::runtime_error)
        << cancelAt;
  }
}

// Damaged model directories fail to load with an error that says what is wrong.
TEST(Pipeline, DamagedDirectoriesFailWithAClearError) {
  const TinyModelDir tiny("damaged");
  // Each kind of damage gets its own copy beside the original, which stays loadable. TinyModelDir
  // doesn't know these copies, so the test removes them itself at the end.
  const auto copy = [&](const std::string& name) {
    const fs::path to = tiny.dir.parent_path() / (tiny.dir.filename().string() + "_" + name);
    fs::remove_all(to);
    fs::copy(tiny.dir, to);
    return to;
  };
  // An empty string means that loading succeeded, so a damaged folder that loads anyway fails the
  // checks below.
  const auto loadError = [](const fs::path& dir, const fs::path& config) -> std::string {
    try {
      Qwen3ASRModel::load(dir, kTinyId, std::nullopt, config);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  };
  // The damaged copies are all loaded with this untouched configuration, so the error has to come
  // from the damage in the folder.
  const fs::path config = tiny.dir / "config.json";

  const fs::path noWeights = copy("noweights");
  fs::remove(noWeights / "model.safetensors");
  EXPECT_EQ(loadError(noWeights, config), "No safetensors files found in: " + noWeights.string());

  const fs::path noVocab = copy("novocab");
  fs::remove(noVocab / "vocab.json");
  EXPECT_NE(loadError(noVocab, config), "");

  const fs::path truncated = copy("truncated");
  fs::resize_file(truncated / "model.safetensors",
                  fs::file_size(truncated / "model.safetensors") / 2);
  EXPECT_NE(loadError(truncated, config).find("model.safetensors"), std::string::npos);

  const fs::path wrongShape = copy("wrongshape");
  auto tensors = tensor::load_safetensors((wrongShape / "model.safetensors").string()).first;
  // The tensor keeps its name and type and gets a length the model can't use, so the file itself
  // reads well and the shape check has to object.
  tensors.insert_or_assign("model.norm.weight", tensor::ones({63}, tensor::bfloat16));
  fs::remove(wrongShape / "model.safetensors");
  tensor::save_safetensors((wrongShape / "model.safetensors").string(), tensors);
  const std::string error = loadError(wrongShape, config);
  EXPECT_NE(error.find("Incompatible weights: tensor model.norm.weight"), std::string::npos)
      << error;

  // A decoder narrower than the encoder's output.
  std::ofstream(tiny.dir / "narrow.json")
      << R"({"decoder": )" << toJson([] {
           // The weights stay intact and the configuration alone is wrong: a decoder width of 32
           // against an encoder outputDim of 64. The temporary stream closes at the end of the
           // statement, so the file is complete before it is loaded.
           TextDecoderConfig d = generatedModelShapes(GeneratedModelSize::tiny, 4).decoder;
           d.hiddenSize = 32;
           return d;
         }())
      << R"(, "encoder": {"dModel": 64, "encoderAttentionHeads": 2, "encoderFFNDim": 128, )"
      << R"("encoderLayers": 2, "downsampleHiddenSize": 8, "convOutInputDim": 128, "outputDim": 64}})";
  EXPECT_NE(loadError(tiny.dir, tiny.dir / "narrow.json").find("differs from the text decoder"),
            std::string::npos);
  for (const fs::path& dir : {noWeights, noVocab, truncated, wrongShape}) fs::remove_all(dir);
}

}  // namespace
}  // namespace qwen3_asr
