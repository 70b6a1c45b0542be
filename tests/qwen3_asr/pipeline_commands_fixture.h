// A generated tiny model that always says one text, a two-second WAV file beside it,
// and a runner of the qwen3-asr tool on them, for tests of the tool's commands.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "qwen3_asr_testkit/model_generator.h"
#include "shell_run.h"
#include "wav_fixture.h"

namespace qwen3_asr {

namespace fs = std::filesystem;

inline const std::string kSaid = "Testing one two three.";

class PipelineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(TOLVAN_BIN_DIR) / "qwen3-asr";
    if (!fs::exists(tool_)) GTEST_SKIP() << "build the qwen3-asr target to run this test";
    dir_ = fs::temp_directory_path() / ("tolvan_commands_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ModelGeneratorOptions o;
    o.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
    o.say = kSaid;
    writeGeneratedModel(dir_ / "model", o);
    const auto wav = wav_fixture::pcmWav(std::vector<int16_t>(32000, 1000));
    std::ofstream(dir_ / "in.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The options that name the generated model.
  std::string modelOptions() const {
    return "--model-dir " + (dir_ / "model").string() + " --model-id test/Qwen3-ASR-0.6B-4bit" +
           " --config " + (dir_ / "model" / "config.json").string();
  }

  // Runs the tool with the model's options and `rest`; returns (exit code, stdout), with
  // standard error in the output too when `withStderr`.
  std::pair<int, std::string> run(const std::string& command, const std::string& rest,
                                  bool withStderr = false) {
    return shell_run::run(tool_.string() + " " + command + " " + modelOptions() + " " + rest +
                          (withStderr ? " 2>&1" : " 2>/dev/null"));
  }

  fs::path tool_, dir_;
};

}  // namespace qwen3_asr
