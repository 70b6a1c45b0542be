// qwen3-asr transcribe (with --json and --dump) and qwen3-asr bench on a generated tiny
// model that always says one text.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "pipeline_commands_fixture.h"

namespace qwen3_asr {
namespace {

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
