// qwen3-asr transcribe (with --json and --dump) and qwen3-asr bench on a generated tiny
// model that always says one text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "qwen3_asr/model_generator.h"
#include "wav_fixture.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;

class PipelineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(TOLVAN_BIN_DIR) / "qwen3-asr";
    if (!fs::exists(tool_)) GTEST_SKIP() << "build the qwen3-asr target to run this test";
    dir_ = fs::temp_directory_path() / ("tolvan_commands_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ModelGeneratorOptions o;
    o.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
    o.say = "Testing one two three.";
    writeGeneratedModel(dir_ / "model", o);
    const auto wav = wav_fixture::pcmWav(std::vector<int16_t>(32000, 1000));
    std::ofstream(dir_ / "in.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the tool with the model's options and `rest`; returns (exit code, stdout).
  std::pair<int, std::string> run(const std::string& command, const std::string& rest) {
    const std::string line = tool_.string() + " " + command + " --model-dir " +
                             (dir_ / "model").string() + " --model-id test/Qwen3-ASR-0.6B-4bit" +
                             " --config " + (dir_ / "model" / "config.json").string() + " " + rest +
                             " 2>/dev/null";
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  fs::path tool_, dir_;
};

TEST_F(PipelineCommands, TranscribePrintsTheTextAndDumpsEveryStage) {
  const auto [plainCode, plain] = run("transcribe", (dir_ / "in.wav").string());
  EXPECT_EQ(plainCode, 0);
  EXPECT_EQ(plain, "Testing one two three.\n");
  const auto [code, out] = run(
      "transcribe", "--json --dump " + (dir_ / "dump").string() + " " + (dir_ / "in.wav").string());
  EXPECT_EQ(code, 0);
  const auto line = nlohmann::json::parse(out);
  EXPECT_EQ(line["text"], "Testing one two three.");
  EXPECT_EQ(line["audioSeconds"], 2.0);
  for (const char* key : {"file", "seconds", "rtf"}) EXPECT_TRUE(line.contains(key)) << key;
  for (const char* file : {"features.npy", "encoder.npy", "prompt_ids.npy", "prefill_logits.npy",
                           "generated_ids.npy"}) {
    EXPECT_TRUE(fs::exists(dir_ / "dump" / file)) << file;
  }
  // 151936 float32 logits after a 128-byte header.
  EXPECT_EQ(fs::file_size(dir_ / "dump" / "prefill_logits.npy"), 128u + 151936 * 4);
  EXPECT_EQ(run("transcribe", "--max-tokens x " + (dir_ / "in.wav").string()).first, 2);
}

TEST_F(PipelineCommands, BenchPrintsTheStagesAsJson) {
  const auto [code, out] = run("bench", "--seconds 1 --runs 1 --json");
  EXPECT_EQ(code, 0);
  const auto figures = nlohmann::json::parse(out);
  for (const char* key :
       {"rtf", "encoderSeconds", "prefillSeconds", "msPerToken", "tokens", "bandwidthRatio"}) {
    EXPECT_TRUE(figures.contains(key)) << key;
  }
  EXPECT_EQ(figures["tokens"], 6.0);  // "Testing one two three." and the end token
}

}  // namespace
}  // namespace qwen3_asr
