// qwen3-asr transcribe (with --json and --dump) and qwen3-asr bench on a generated tiny
// model that always says one text, and the progress lines of the long commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pipeline_commands_fixture.h"
#include "wav_fixture.h"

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

// --max-tokens -1 used to succeed with an empty transcript, and a huge value generated
// past the model's position limit; an empty WAV ran the decoder on no audio.
TEST_F(PipelineCommands, TranscribeRefusesTokenBoundsOutsideTheModelAndSaysNothingOfNoAudio) {
  const std::string wav = (dir_ / "in.wav").string();
  for (const char* bad : {"0", "-1", "65536", "9223372036854775807"}) {
    EXPECT_EQ(run("transcribe", std::string("--max-tokens ") + bad + " " + wav).first, 2) << bad;
  }
  EXPECT_EQ(run("transcribe", "--max-tokens 65535 " + wav),
            std::make_pair(0, std::string("Testing one two three.\n")));
  const auto empty = wav_fixture::pcmWav({});
  std::ofstream(dir_ / "empty.wav", std::ios::binary)
      .write(reinterpret_cast<const char*>(empty.data()), std::streamsize(empty.size()));
  EXPECT_EQ(run("transcribe", (dir_ / "empty.wav").string()),
            std::make_pair(0, std::string("\n")));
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

// Progress shows on standard error in place ("\r", then erasing the line) only when it is
// a terminal, here the pseudo-terminal of script(1), and the last one is erased before
// the output that follows it.
TEST_F(PipelineCommands, LongCommandsShowProgressOnlyOnATerminal) {
  if (std::system("script -qec true /dev/null </dev/null >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs script(1) of util-linux for a pseudo-terminal";
  const std::string in = (dir_ / "in.wav").string();
  struct Case {
    std::string arguments;
    std::vector<std::string> progress;  // texts of progress lines
    std::string after;                  // output that follows the erased line
  };
  const std::vector<Case> cases{
      {"transcribe " + modelOptions() + " " + in,
       {"loading model: encoder weights...", "loading model: decoder weights...",
        "transcribing " + in + " (2 s): features..."},
       kSaid},
      {"bench " + modelOptions() + " --seconds 1 --runs 1",
       {"loading model: decoder weights...", "bench: run 1 of 1..."},
       "audio "},
      {"make-model --out " + (dir_ / "again").string(), {"writing weights: 100%"}, "wrote "},
  };
  constexpr const char* kErase = "\r\033[K";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string line = tool_.string() + " " + c.arguments;
    const auto [code, terminal] = shell_run::run("script -qec '" + line + "' /dev/null </dev/null");
    EXPECT_EQ(code, 0);
    for (const std::string& text : c.progress)
      EXPECT_NE(terminal.find(kErase + text), std::string::npos) << terminal;
    EXPECT_NE(terminal.find(kErase + c.after), std::string::npos) << terminal;

    const auto [pipedCode, piped] = shell_run::run(line + " 2>&1");
    EXPECT_EQ(pipedCode, 0);
    EXPECT_EQ(piped.find('\r'), std::string::npos) << piped;
    for (const std::string& text : c.progress)
      EXPECT_EQ(piped.find(text), std::string::npos) << piped;
  }
}

}  // namespace
}  // namespace qwen3_asr
