// qwen3-asr stream in --fast mode on a generated tiny model that always says one text,
// through the shipped helper: one line per event, JSON lines, raw PCM on standard
// input, and a helper that cannot load its model.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline_commands_fixture.h"

namespace qwen3_asr {
namespace {

// Runs the stream command through the fixture's run and judges it by exit code and printed text.
// The fixture first puts raw samples beside the WAV file, so that one set of checks serves both
// kinds of input. Both output tests split the text into lines and read it from the end, because
// the number of partial results varies while the final result and the summary have fixed places
// there.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A closing newline adds no extra entry, but a blank line in between stays as an empty string,
  // which the tests can then notice.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StreamCommand : public PipelineCommands {
 protected:
  void SetUp() override {
    PipelineCommands::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the setup
    // would carry on here.
    if (IsSkipped()) return;
    if (!fs::exists(tool_.parent_path() / "TolvanLocalASR"))
      GTEST_SKIP() << "build the TolvanLocalASR target to run this test";
    // 32000 samples make the 2.0 s that the tests expect, at 16000 per second.
    const std::vector<int16_t> samples(32000, 1000);  // the WAV file's samples, raw
    // The temporary stream closes at the end of this statement, so all 64000 bytes are written
    // before a test reads them.
    std::ofstream(dir_ / "in.pcm", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
  }
};

TEST_F(StreamCommand, PrintsEachEventsTextThenTheSummaryWhenNotOnATerminal) {
  // The second input relies on the shell to redirect the file to standard input.
  for (const std::string& input :
       {(dir_ / "in.wav").string(), "- < " + (dir_ / "in.pcm").string()}) {
    const auto [code, out] = run("stream", "--fast " + input);
    EXPECT_EQ(code, 0) << input << "\n" << out;
    const std::vector<std::string> lines = linesOf(out);
    // One final text and seven summary lines are the least a run prints, even without partials.
    ASSERT_GE(lines.size(), 8u) << out;
    const std::vector<std::string> summary(lines.end() - 7, lines.end());
    EXPECT_EQ(lines[lines.size() - 8], kSaid) << out;
    EXPECT_EQ(summary[0], "audio             2.0 s");
    const char* labels[] = {"audio ",       "ready after ",  "partial latency ",
                            "final delay ", "final decode ", "real-time factor ",
                            "helper CPU "};
    for (size_t i = 0; i < 7; ++i) EXPECT_TRUE(summary[i].starts_with(labels[i])) << summary[i];
    // Whatever precedes the final text is a partial; with 10 lines these are indexes 0 and 1.
    for (size_t i = 0; i + 8 < lines.size(); ++i) EXPECT_FALSE(lines[i].empty()) << out;
    long long finalDelayMs = -1;
    // A space in the format matches any run of spaces, so column padding does not matter.
    EXPECT_EQ(std::sscanf(summary[3].c_str(), "final delay %lld ms after finish", &finalDelayMs), 1)
        << summary[3];
    EXPECT_GE(finalDelayMs, 0) << summary[3];
    // Stays -1 when the time is n/a, which makes the Linux check below fail.
    double cpu = -1;
    if (summary[6] != "helper CPU        n/a") {
      EXPECT_EQ(std::sscanf(summary[6].c_str(), "helper CPU %lf s per second of audio", &cpu), 1)
          << summary[6];
      EXPECT_GE(cpu, 0.0) << summary[6];
    }
#if defined(__linux__)
    EXPECT_GE(cpu, 0.0) << "the helper's CPU time is known on Linux: " << summary[6];
#endif
  }
}

TEST_F(StreamCommand, JsonGivesTheRawEventsAndASaneSummary) {
  const auto [code, out] = run("stream", "--fast --json " + (dir_ / "in.wav").string());
  EXPECT_EQ(code, 0) << out;
  std::vector<nlohmann::json> lines;
  for (const std::string& line : linesOf(out)) lines.push_back(nlohmann::json::parse(line));
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines.front()["t"], "ready");
  const nlohmann::json& final = lines[lines.size() - 2];
  EXPECT_EQ(final["t"], "final");
  EXPECT_EQ(final["text"], kSaid);
  EXPECT_EQ(final["audioMs"], 2000);
  const nlohmann::json& summary = lines.back();
  EXPECT_EQ(summary["t"], "summary");
  EXPECT_EQ(summary["audioSeconds"], 2.0);
  // Ready, final and summary are the three other lines, so 5 lines mean 2 partials. The cast comes
  // first to keep the subtraction signed.
  EXPECT_EQ(summary["partials"], int64_t(lines.size()) - 3);
  EXPECT_EQ(summary["finalMs"], final["ms"]);
  EXPECT_GT(summary["readyMs"].get<double>(), 0.0);
  EXPECT_GT(summary["rtf"].get<double>(), 0.0);
  // finish goes after the first audio, so its delay lies within the real-time factor's span.
  EXPECT_GE(summary.at("finalDelayMs").get<double>(), 0.0);
  // The factor times the audio's length is the whole span: 0.25 over 2.0 s gives 500 ms, plus 1 ms
  // of tolerance.
  EXPECT_LE(summary.at("finalDelayMs").get<double>(),
            summary["rtf"].get<double>() * summary["audioSeconds"].get<double>() * 1000 + 1);
  // Here at() throws if the key is absent, so an unknown time must be an explicit null.
  const nlohmann::json& cpu = summary.at("cpuSecondsPerAudioSecond");
#if defined(__linux__)
  ASSERT_TRUE(cpu.is_number()) << "the helper's CPU time is known on Linux: " << summary;
#endif
  if (!cpu.is_null()) {
    EXPECT_GE(cpu.get<double>(), 0.0) << summary;
  }
  // Without partials there are no latencies to compare.
  if (summary["partials"] > 0) {
    EXPECT_GE(summary["partialLatencyP95Ms"].get<double>(),
              summary["partialLatencyMedianMs"].get<double>());
  }
}

TEST_F(StreamCommand, FailuresEndWithTheReasonAndANonZeroExit) {
  struct Case {
    std::string rest;
    int exitCode;
    std::string message;
  };
  // Failures while running exit with 1, a command line without an input with 2.
  const std::vector<Case> cases = {
      {"--fast --model-dir " + (dir_ / "missing").string() + " " + (dir_ / "in.wav").string(), 1,
       "qwen3-asr stream: the helper says: load failed: "},
      {"--fast --helper /bin/false " + (dir_ / "in.wav").string(), 1,
       "qwen3-asr stream: the helper exited with code 1 unexpectedly"},
      {"--fast " + (dir_ / "none.wav").string(), 1, "none.wav"},
      {"--fast", 2, "give a WAV file, or '-'"},
  };
  for (const Case& c : cases) {
    // The reasons are looked for in the output with standard error included.
    const auto [code, out] = run("stream", c.rest, /*withStderr=*/true);
    EXPECT_EQ(code, c.exitCode) << c.rest << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.rest << "\n" << out;
  }
}

}  // namespace
}  // namespace qwen3_asr
