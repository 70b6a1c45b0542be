// The shipped helper on generated tiny models (a decoder that always says one text):
// start-up, a streamed session and damaged model directories, through real pipes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "child_process.h"
#include "pcm_fixture.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"
#include "tensor/safetensors.h"

namespace helper_test {
namespace {

namespace fs = std::filesystem;

// Rewrites a model directory's one weight file after `change` of its tensors.
void rewriteWeights(const fs::path& dir,
                    const std::function<void(tensor::SafetensorsTensors&)>& change) {
  const std::string file = (dir / "model.safetensors").string();
  tensor::SafetensorsTensors tensors = tensor::load_safetensors(file).first;  // mapped
  change(tensors);
  fs::remove(file);
  tensor::save_safetensors(file, tensors);
}

const std::string kShipped = std::string(TOLVAN_BIN_DIR) + "/TolvanLocalASR";
const std::string kText = "Good morning, everyone.";

class RealModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("tolvan_helper_model_" + std::to_string(::getpid())));
    qwen3_asr::ModelGeneratorOptions o;
    o.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
    o.say = kText;
    qwen3_asr::writeGeneratedModel(*dir_, o);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::vector<std::string> helperArgs(const fs::path& dir) {
    return {kShipped,
            "--model-dir",
            dir.string(),
            "--model-id",
            "test/Qwen3-ASR-0.6B-4bit",
            "--config",
            (*dir_ / "config.json").string(),
            "--commit-after",
            "3"};
  }
  static fs::path* dir_;
};
fs::path* RealModel::dir_ = nullptr;

TEST_F(RealModel, StreamsPartialsWithAStableFixedPrefixAndAFinal) {
  std::string input = "{\"t\":\"begin\",\"sid\":\"7\",\"latin\":\"English\"}\n";
  for (int i = 0; i < 80; ++i) {  // 8 s in 100 ms chunks
    input += "{\"t\":\"audio\",\"sid\":\"7\",\"pcm\":\"" + pcmBase64(1600) + "\"}\n";
  }
  input += "{\"t\":\"finish\",\"sid\":\"7\"}\n";
  const ChildResult r = runChild(helperArgs(*dir_), input);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<nlohmann::json> events;
  for (const auto& line : lines(r.out)) events.push_back(nlohmann::json::parse(line));
  ASSERT_GE(events.size(), 2u) << r.out;
  EXPECT_EQ(events.front()["t"], "ready");
  EXPECT_EQ(events.front().size(), 3u);
  EXPECT_EQ(events.front()["version"], 1);
  const nlohmann::json& final = events.back();
  EXPECT_EQ(final["t"], "final");
  EXPECT_EQ(final["sid"], "7");
  EXPECT_EQ(final["language"], "English");
  EXPECT_EQ(final["audioMs"], 8000);
  EXPECT_TRUE(final["ms"].is_number_integer());
  // Every piece of the text is the saying decoder's text.
  EXPECT_NE(final["text"].get<std::string>().find(kText), std::string::npos) << final["text"];
  // Once sent, a fixed prefix never changes.
  std::string fixedSoFar;
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["t"], "partial");
    const std::string text = events[i]["text"];
    EXPECT_EQ(text.compare(0, fixedSoFar.size(), fixedSoFar), 0) << text;
    fixedSoFar =
        text.substr(0, events[i]["fixed"].get<size_t>());  // ASCII text: bytes = characters
  }
  EXPECT_EQ(final["text"].get<std::string>().compare(0, fixedSoFar.size(), fixedSoFar), 0);
  EXPECT_NE(r.err.find("[TolvanLocalASR] ready: test/Qwen3-ASR-0.6B-4bit in "), std::string::npos);
  EXPECT_EQ(r.err.find("decode: "), std::string::npos) << "timing lines only when asked for";
}

// TOLVAN_LOCAL_ASR_TIMINGS=1: a line per decode saying where its time went, and a line
// per partial with its latency from the newest audio it covers.
TEST_F(RealModel, TimingLogSaysWhereTheTimeOfDecodesAndPartialsWent) {
  std::string input = "{\"t\":\"begin\",\"sid\":\"t\"}\n";
  for (int i = 0; i < 80; ++i) {  // 8 s: commits are due, each with a partial
    input += "{\"t\":\"audio\",\"sid\":\"t\",\"pcm\":\"" + pcmBase64(1600) + "\"}\n";
  }
  std::vector<std::string> args = helperArgs(*dir_);
  args.insert(args.begin(), {"/usr/bin/env", "TOLVAN_LOCAL_ASR_TIMINGS=1"});
  // A finish read in the same batch as the audio would end the session before any
  // partial: it waits for the first one.
  const ChildResult r = runChildInTurns(
      args, {{"", input}, {"\"t\":\"partial\"", "{\"t\":\"finish\",\"sid\":\"t\"}\n"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::regex decode(
      R"(\[TolvanLocalASR\] decode: \d+\.\d\d s of audio: features \d+ ms, encoder \d+ ms )"
      R"(\(\d+ of \d+ chunks, \d+ of \d+ windows\), prefill \d+ ms \(\d+ of \d+ positions\), )"
      R"(\d+ ids in \d+ ms \(\d+ of \d+ draft ids taken\))");
  const std::regex partial(R"(\[TolvanLocalASR\] partial: \d+ ms after its newest audio arrived)");
  int decodes = 0, partials = 0;
  for (const std::string& line : lines(r.err)) {
    decodes += std::regex_match(line, decode);
    partials += std::regex_match(line, partial);
  }
  EXPECT_GE(decodes, 2) << r.err;  // a partial and the final at least
  EXPECT_GE(partials, 1) << r.err;
}

// A begin with a megabyte of context used to make the final prefill some 200k positions:
// no event and no pong for minutes. The context is cut to its first tokens.
TEST_F(RealModel, AMegabyteOfContextStillGivesTheFinalAndAPongWithinSeconds) {
  std::string context;
  while (context.size() < (size_t{1} << 20)) context += "Please write the names Ada and Grace. ";
  std::string input =
      nlohmann::json{{"t", "begin"}, {"sid", "c"}, {"latin", "English"}, {"context", context}}
          .dump() +
      "\n";
  for (int i = 0; i < 20; ++i) {  // 2 s
    input += "{\"t\":\"audio\",\"sid\":\"c\",\"pcm\":\"" + pcmBase64(1600) + "\"}\n";
  }
  input += "{\"t\":\"finish\",\"sid\":\"c\"}\n{\"t\":\"ping\"}\n";
  const ChildResult r = runChild(helperArgs(*dir_), input, /*closeInput=*/true, 30);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto out = lines(r.out);
  ASSERT_GE(out.size(), 3u) << r.out;
  EXPECT_EQ(nlohmann::json::parse(out[out.size() - 2])["t"], "final");
  EXPECT_EQ(nlohmann::json::parse(out.back())["t"], "pong");
  EXPECT_NE(r.err.find("warning: context cut to its first 1024 tokens"), std::string::npos)
      << r.err;
}

TEST_F(RealModel, DamagedModelDirectoriesGiveOneFatalLineAndExitOne) {
  const auto damaged = [&](const std::string& name, auto&& damage) {
    const fs::path to = dir_->parent_path() / (dir_->filename().string() + "_" + name);
    fs::remove_all(to);
    fs::copy(*dir_, to);
    damage(to);
    return to;
  };
  const std::vector<std::pair<fs::path, std::string>> cases{
      {damaged("noweights", [](const fs::path& d) { fs::remove(d / "model.safetensors"); }),
       "load failed: No safetensors files found in: "},
      {damaged("nomerges", [](const fs::path& d) { fs::remove(d / "vocab.json"); }),
       "load failed: "},
      {damaged("truncated",
               [](const fs::path& d) { fs::resize_file(d / "model.safetensors", 1000); }),
       "load failed: "},
      // These reached `ready` and then transcribed garbage, or aborted in the warm-up.
      {damaged("notensor",
               [](const fs::path& d) {
                 rewriteWeights(d, [](auto& t) { t.erase("model.layers.0.mlp.gate_proj.weight"); });
               }),
       "load failed: Missing required weight: model.layers.0.mlp.gate_proj.weight"},
      {damaged("f16scales",
               [](const fs::path& d) {
                 rewriteWeights(d, [](auto& t) {
                   const std::string name = "model.layers.1.self_attn.v_proj.scales";
                   t.insert_or_assign(name, tensor::astype(t.at(name), tensor::float16));
                 });
               }),
       "load failed: Incompatible weights: tensor model.layers.1.self_attn.v_proj.scales"},
      {damaged("fifo", [](const fs::path& d) { ::mkfifo((d / "more.safetensors").c_str(), 0600); }),
       "load failed: "},
  };
  for (const auto& [dir, prefix] : cases) {
    const ChildResult r = runChild(helperArgs(dir), "");
    EXPECT_EQ(r.exitCode, 1) << dir;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 1u) << r.out;
    const auto fatal = nlohmann::json::parse(out[0]);
    EXPECT_EQ(fatal["t"], "fatal");
    EXPECT_EQ(fatal["message"].get<std::string>().rfind(prefix, 0), 0u) << fatal["message"];
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace helper_test
