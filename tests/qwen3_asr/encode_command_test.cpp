// End to end through the qwen3-asr tool: `encode` writes what the encoder computes, for a
// tiny model run through --config and for a small bfloat16 model named by its identifier.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qwen3_asr/audio_encoder.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "qwen3_asr/weight_loader.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"
#include "wav_fixture.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;

const fs::path kTokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The shape line of a version 1.0 .npy header and its float32 data.
struct Npy {
  std::string header;
  std::vector<float> data;
};
Npy readNpy(const fs::path& path) {
  const std::string bytes = readAll(path);
  // Bytes 8 and 9 hold the header length, low byte first. They go through uint8_t because a plain
  // char may be signed and would extend its sign into the upper bits. A length of 118 is stored as
  // 0x76 0x00, and the data then starts at 10 + 118 = 128.
  const size_t headerLength = size_t(uint8_t(bytes[8])) | size_t(uint8_t(bytes[9])) << 8;
  Npy npy{bytes.substr(10, headerLength), {}};
  npy.data.resize((bytes.size() - 10 - headerLength) / 4);
  // Copied rather than cast, as the bytes in a string need not be aligned for float. The values
  // are taken in the host's byte order, which must be little-endian to match '<f4'.
  std::memcpy(npy.data.data(), bytes.data() + 10 + headerLength, npy.data.size() * 4);
  return npy;
}

class EncodeCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(TOLVAN_BIN_DIR) / "qwen3-asr";
    // Skipping here leaves dir_ empty. googletest still calls TearDown, which tests for that
    // before it removes anything.
    if (!fs::exists(tool_)) GTEST_SKIP() << "build the qwen3-asr target to run this test";
    // The process id keeps test programs running side by side out of each other's files.
    dir_ = fs::temp_directory_path() / ("tolvan_encode_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (size_t i = 0; i < pcm_.size(); ++i)
      pcm_[i] = int16_t(9000 * std::sin(0.05 * double(i)) + 50 * double(i % 7));
    const wav_fixture::Bytes wav = wav_fixture::pcmWav(pcm_);
    // The temporary stream closes at the end of this statement, so the whole WAV is on disk before
    // a test starts the tool.
    std::ofstream(dir_ / "in.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path makeModel(GeneratedModelSize size) {
    ModelGeneratorOptions o;
    o.size = size;
    o.tokenizerDir = kTokenizerDir;
    writeGeneratedModel(dir_ / "model", o);
    return dir_ / "model";
  }

  // Runs `qwen3-asr encode` with these options before the file operands; returns the exit
  // code.
  int run(const std::string& options) {
    // Standard output and standard error both go to the log, which each run overwrites, so a test
    // must read it before the next run.
    const std::string command = tool_.string() + " encode " + options + " " +
                                (dir_ / "in.wav").string() + " " + (dir_ / "out.npy").string() +
                                " >" + (dir_ / "log").string() + " 2>&1";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code: exit code 2 arrives as 512. A tool
    // killed by a signal gives -1, which matches no code the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path tool_, dir_;
  std::vector<int16_t> pcm_ = std::vector<int16_t>(16000 * 3 + 777);  // 304 frames
};

TEST_F(EncodeCommand, WritesTheTinyEncodersTokensAsFloat32) {
  const fs::path model = makeModel(GeneratedModelSize::tiny);
  // The shapes come from the model's own config.json here; the bfloat16 test below leaves --config
  // out and relies on the identifier.
  ASSERT_EQ(run("--model-dir " + model.string() + " --model-id tiny --config " +
                (model / "config.json").string()),
            0)
      << readAll(dir_ / "log");
  // 45 tensors are 13 outside the layers plus 16 in each of the 2 layers.
  EXPECT_NE(readAll(dir_ / "log").find("Applied weights to audio encoder (2 layers, 45 tensors)"),
            std::string::npos);

  std::vector<float> samples(pcm_.size());
  // Scales 16-bit samples to [-1, 1), so 9000 becomes about 0.2747. The divisor is a power of two,
  // so the result is exact.
  for (size_t i = 0; i < pcm_.size(); ++i) samples[i] = float(pcm_[i]) / 32768.0f;
  Qwen3AudioEncoder encoder(generatedModelShapes(GeneratedModelSize::tiny, 4).encoder);
  ::testing::internal::CaptureStdout();
  // Standard output is captured around this call to keep what loading prints out of the test's own
  // output.
  WeightLoader::loadWeights(encoder, model);
  ::testing::internal::GetCapturedStdout();
  const tensor::Array features = WhisperFeatureExtractor().extractFeatures(samples);
  // The encoder takes a batch, so the features get a leading axis of 1.
  const std::vector<float> expected = encoder(tensor::expand_dims(features, 0)).to_vector<float>();

  const Npy npy = readNpy(dir_ / "out.npy");
  EXPECT_NE(npy.header.find("'descr': '<f4'"), std::string::npos) << npy.header;
  EXPECT_NE(npy.header.find("'shape': (40, 64)"), std::string::npos) << npy.header;
  // Compared without a tolerance: the tool must run the same computation on the same samples. The
  // comparison covers the length too, 40 * 64 = 2560 values.
  EXPECT_EQ(npy.data, expected);
}

TEST_F(EncodeCommand, EncodesASmallBfloat16ModelWithItsIdentifiersShapes) {
  const fs::path model = makeModel(GeneratedModelSize::small);
  ASSERT_EQ(run("--model-dir " + model.string() + " --model-id Qwen3-ASR-0.6B-4bit"), 0)
      << readAll(dir_ / "log");
  // The same count as for the tiny model, with 18 layers: 13 + 18 * 16 = 301.
  EXPECT_NE(readAll(dir_ / "log").find("(18 layers, 301 tensors)"), std::string::npos);
  const Npy npy = readNpy(dir_ / "out.npy");
  EXPECT_NE(npy.header.find("'shape': (40, 1024)"), std::string::npos) << npy.header;
  // Values are checked for being finite, not against a second run of the encoder. ASSERT stops at
  // the first bad one instead of reporting up to 40 * 1024 failures.
  for (float v : npy.data) ASSERT_TRUE(std::isfinite(v));
}

TEST_F(EncodeCommand, RefusesMissingOptionsAndReportsLoadFailures) {
  // Exit code 2 stands for a command line that is refused, here for lack of one of the two
  // options; 1 stands for a failure once the work has begun.
  EXPECT_EQ(run("--model-id x"), 2);
  EXPECT_EQ(run("--model-dir " + dir_.string()), 2);
  // The command loads the model as every command does: the tokenizer files come first.
  EXPECT_EQ(run("--model-dir " + dir_.string() + " --model-id x"), 1);
  // The scratch directory holds no model, so the error must name the first file that loading looks
  // for.
  EXPECT_NE(readAll(dir_ / "log").find("vocab.json"), std::string::npos) << readAll(dir_ / "log");
}

}  // namespace
}  // namespace qwen3_asr
