// The helper as a whole process, driven through real pipes: the scripted build (a
// decoder that answers "<start>-<end>" and prints noise to stdout on every call) and
// the shipped executable.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "pcm_fixture.h"

namespace helper_test {
namespace {

const std::string kScripted = std::string(TOLVAN_BIN_DIR) + "/scripted-helper";
const std::string kShipped = std::string(TOLVAN_BIN_DIR) + "/TolvanLocalASR";
const std::vector<std::string> kModelArgs = {"--model-dir", "/nonexistent", "--model-id",
                                             "test/Qwen3-ASR-0.6B-4bit"};

std::vector<std::string> scripted(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {kScripted};
  args.insert(args.end(), kModelArgs.begin(), kModelArgs.end());
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The event lines after `ready`, each checked to be one compact JSON object.
std::vector<nlohmann::json> eventsAfterReady(const ChildResult& r) {
  auto all = lines(r.out);
  std::vector<nlohmann::json> events;
  for (const auto& line : all) events.push_back(nlohmann::json::parse(line));
  EXPECT_FALSE(events.empty());
  if (events.empty()) return events;
  EXPECT_EQ(events[0]["t"], "ready");
  EXPECT_EQ(events[0].size(), 3u);  // t, ms, version
  EXPECT_EQ(events[0]["version"], 1);
  events.erase(events.begin());
  return events;
}

TEST(HelperProcess, AnswersPingsAndUnmatchedFinishThenExitsWhenStdinCloses) {
  auto r = runChild(scripted(), "{\"t\":\"ping\"}\n{\"t\":\"finish\",\"sid\":\"a/b\"}\n");
  EXPECT_EQ(r.exitCode, 0);
  auto events = eventsAfterReady(r);
  EXPECT_EQ(lines(r.out)[1], "{\"t\":\"pong\",\"version\":1}");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1],
            nlohmann::json::parse(R"({"t":"error","sid":"a/b","message":"no such session"})"));
  EXPECT_NE(lines(r.out)[2].find("a\\/b"), std::string::npos);  // "/" written as "\/"
  EXPECT_NE(r.err.find("[TolvanLocalASR] ready: test/Qwen3-ASR-0.6B-4bit in "), std::string::npos);
  EXPECT_NE(r.err.find("[TolvanLocalASR] stdin closed, exiting\n"), std::string::npos);
}

TEST(HelperProcess, LogsBadLinesSkipsBlankOnesAndKeepsGoing) {
  const std::string input =
      "\n"
      "   \n"
      "{\"t\":\"Begin\"}\n"
      "{\"t\":\"audio\",\"sid\":7,\"pcm\":\"AAAA\"}\n"
      "not json\r\n"
      "{\"t\":\"ping\",\"sid\":null,\"extra\":true}\r\n"
      "{\"t\":\"ping\"}";  // last line without a line feed still counts
  auto r = runChild(scripted(), input);
  EXPECT_EQ(r.exitCode, 0);
  auto events = eventsAfterReady(r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["t"], "pong");
  EXPECT_EQ(events[1]["t"], "pong");
  size_t bad = 0;
  for (const auto& line : lines(r.err)) bad += line.rfind("[TolvanLocalASR] bad command: ", 0) == 0;
  EXPECT_EQ(bad, 4u);
}

TEST(HelperProcess, TranscribesASessionAndKeepsLibraryOutputOffTheEventChannel) {
  const std::string input =
      "{\"t\":\"begin\",\"sid\":\"s1\",\"latin\":\"English\"}\n"
      "{\"t\":\"audio\",\"sid\":\"s1\",\"pcm\":\"" +
      pcmBase64(24000) +
      "\"}\n"
      "{\"t\":\"finish\",\"sid\":\"s1\"}\n";
  auto r = runChild(scripted(), input);
  EXPECT_EQ(r.exitCode, 0);
  auto events = eventsAfterReady(r);  // every stdout line parsed as JSON
  ASSERT_FALSE(events.empty());
  const auto& last = events.back();
  EXPECT_EQ(last["t"], "final");
  EXPECT_EQ(last["sid"], "s1");
  EXPECT_EQ(last["text"], "0-24000");
  EXPECT_EQ(last["audioMs"], 1500);
  EXPECT_FALSE(last.contains("language"));
  EXPECT_NE(r.err.find("noise from a library on stdout"), std::string::npos);
  EXPECT_NE(r.err.find("more noise through iostreams"), std::string::npos);
  EXPECT_EQ(r.out.find("noise"), std::string::npos);
}

TEST(HelperProcess, HostileLinesNeitherCrashNorLoseQueuedCommands) {
  const size_t bigSamples = 3750000;  // a 10 MB line of base64
  std::string input = "{\"t\":\"begin\",\"sid\":\"s\"}\n";
  input += "{\"t\":\"audio\",\"sid\":\"s\",\"pcm\":\"" + pcmBase64(bigSamples) + "\"}\n";
  input += "{\"t\":\"ping\",\"sid\":\"\xff\xfe\xc3\"}\n";  // invalid UTF-8
  input += std::string(100000, '[') + "\n";                // deeply nested JSON
  input += std::string("{\"t\":\"ping\"\0}", 13) + "\n";   // a NUL byte
  input += std::string(300000, '{') + std::string(300000, '}') + "\n";
  input += "{\"t\":\"ping\"}\n{\"t\":\"finish\",\"sid\":\"s\"}\n";
  auto r = runChild(scripted(), input);
  EXPECT_EQ(r.exitCode, 0);
  auto events = eventsAfterReady(r);
  ASSERT_GE(events.size(), 3u);
  int pongs = 0;
  for (const auto& e : events) pongs += e["t"] == "pong";
  EXPECT_EQ(pongs, 2);  // the invalid UTF-8 ping is repaired and answered
  EXPECT_EQ(events.back()["t"], "final");
  EXPECT_EQ(events.back()["audioMs"], 234375);
}

// Once a helper started with standard error closed ("2>&-") saved its event channel
// on descriptor 2 and then pointed standard output back at it: log lines and library
// output were interleaved with events.
TEST(HelperProcess, ClosedStandardErrorNoLongerMixesLogLinesIntoEvents) {
  const std::string input = "{\"t\":\"begin\"}\n{\"t\":\"audio\",\"pcm\":\"" + pcmBase64(24000) +
                            "\"}\n{\"t\":\"ping\"}\n{\"t\":\"bad\"}\n{\"t\":\"finish\"}\n";
  auto r = runChild(scripted(), input, /*closeInput=*/true, 60, /*stderrClosed=*/true);
  EXPECT_EQ(r.exitCode, 0);
  auto events = eventsAfterReady(r);  // every stdout line parsed as JSON
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["t"], "final");
  EXPECT_EQ(r.out.find("noise"), std::string::npos);
  EXPECT_EQ(r.out.find("[TolvanLocalASR]"), std::string::npos);
}

TEST(HelperProcess, ExitsWhenIdleWithoutSession) {
  auto r = runChild(scripted({"--idle-seconds", "0"}), "", /*closeInput=*/false, 30);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("[TolvanLocalASR] idle for 0 s, exiting\n"), std::string::npos);
  EXPECT_EQ(lines(r.out).size(), 1u);  // only ready
}

TEST(HelperProcess, LoadFailureIsAFatalEventAndExitCodeOne) {
  auto r = runChild(scripted({"--fail-load"}), "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"t\":\"fatal\",\"message\":\"load failed: scripted load failure\"}\n");
}

// The warm-up decode used to run outside the start-up's error handling: a model that
// loaded but could not run ended the process without a word (exit 134).
TEST(HelperProcess, AWarmUpThatThrowsIsAFatalLoadFailureAndExitCodeOne) {
  auto r = runChild(scripted({"--fail-decodes"}), "");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "{\"t\":\"fatal\",\"message\":\"load failed: scripted decode failure\"}\n");
}

TEST(HelperProcess, ShippedExecutableWithoutOptionsPrintsUsageAndExitsTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {kShipped}, {kShipped, "--model-id", "x", "--model-dir"}}) {
    auto r = runChild(args, "");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out,
              "{\"t\":\"fatal\",\"message\":\"usage: --model-dir <dir> --model-id <id>\"}\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(HelperProcess, ShippedExecutableWithoutAModelReportsTheLoadFailure) {
  std::vector<std::string> args = {kShipped};
  args.insert(args.end(), kModelArgs.begin(), kModelArgs.end());
  auto r = runChild(args, "");
  EXPECT_EQ(r.exitCode, 1);
  auto events = lines(r.out);
  ASSERT_EQ(events.size(), 1u);
  auto fatal = nlohmann::json::parse(events[0]);
  EXPECT_EQ(fatal["t"], "fatal");
  EXPECT_EQ(fatal["message"].get<std::string>().rfind("load failed: ", 0), 0u);
}

}  // namespace
}  // namespace helper_test
