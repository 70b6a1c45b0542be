// Sessions through the dispatch loop with the model's decoder on a generated tiny model
// (random weights, so that what it says depends on the audio): decoders that keep each
// tail's work give exactly the events of decoders that decode from scratch, and a finish
// that arrives during the last partial's decode stops it without changing the final.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "helper/dispatch_loop.h"
#include "helper/qwen_decoder.h"
#include "local_asr_core/protocol.h"
#include "qwen3_asr_testkit/model_generator.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using Kind = Command::Kind;

// base64 PCM of `seconds` of a voice-like signal starting at `from` seconds.
std::string speech(double from, double seconds) {
  std::vector<int16_t> samples;
  for (int64_t i = 0; i < int64_t(seconds * 16000); ++i) {
    const double t = from + double(i) / 16000;
    const double v = 0.3 * (1.1 + std::sin(t * 1.7)) *
                     (std::sin(t * 2 * M_PI * 190) + 0.3 * std::sin(t * 2 * M_PI * 520));
    samples.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 20000)));
  }
  return local_asr_core::LocalASRProtocol::encodePCM(samples);
}

// The events of one session (audio in batches of these lengths, then finish), with the
// decode times left out. With finishAtCheck k > 0 the finish arrives during the last
// batch's partial step, at the k-th place where its decodes may stop; `checks` counts the
// places that step passed.
std::vector<Event> session(const std::shared_ptr<qwen3_asr::Qwen3ASRModel>& model, bool reuse,
                           int finishAtCheck = 0, int* checks = nullptr) {
  CommandQueue queue;
  std::vector<Event> events;
  local_asr_core::StreamingTranscription::Config config;
  config.commitAfter = 3.0;
  bool lastBatch = false;
  int passed = 0;
  const auto newDecoder = [&](StaleCheck stale) {
    return std::make_shared<QwenDecoder>(model, reuse, [&, stale] {
      if (lastBatch && ++passed == finishAtCheck) queue.push(Command(Kind::finish, "s"));
      stale();
    });
  };
  DispatchLoop loop(
      {queue, [&](const Event& e) { events.push_back(e); }, newDecoder, config, 900, [] {}, 0.01});
  loop.handleBatch({Command(Kind::begin, "s", std::nullopt, "English")});
  double at = 0;
  const std::vector<double> batches{0.9, 0.1, 0.8, 1.3, 0.4, 0.8, 1.1, 0.9, 0.8, 1.2, 0.6, 0.9};
  for (size_t i = 0; i < batches.size(); ++i) {
    lastBatch = i + 1 == batches.size();
    loop.handleBatch(
        {Command(Kind::audio, "s", std::nullopt, std::nullopt, speech(at, batches[i]))});
    at += batches[i];
  }
  if (checks) *checks = passed;
  auto waiting = queue.next(std::chrono::seconds(0)).commands;
  EXPECT_EQ(waiting.size(), finishAtCheck > 0 ? 1u : 0u);
  loop.handleBatch(finishAtCheck > 0 ? waiting : std::vector{Command(Kind::finish, "s")});
  for (Event& e : events) e.ms.reset();
  return events;
}

TEST(ReusingDecoders, GiveTheEventsOfDecodersThatStartFromScratch) {
  const fs::path dir = fs::temp_directory_path() / ("tolvan_reuse_" + std::to_string(::getpid()));
  qwen3_asr::ModelGeneratorOptions o;
  o.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
  qwen3_asr::writeGeneratedModel(dir, o);
  const auto model = qwen3_asr::Qwen3ASRModel::load(dir, "test/Qwen3-ASR-0.6B-4bit", std::nullopt,
                                                    dir / "config.json");
  fs::remove_all(dir);
  const std::vector<Event> fromScratch = session(model, false);
  ASSERT_GE(fromScratch.size(), 6u);
  EXPECT_EQ(fromScratch.back().t, Event::Kind::final);
  int checks = 0;
  EXPECT_EQ(session(model, true, 0, &checks), fromScratch);

  // Stopped at the first place of the last partial step (before the features), before its
  // first chunk's convolutions and at its last place (a generation step): the last partial
  // is missing, the rest is the same.
  ASSERT_GE(checks, 8);
  std::vector<Event> withoutLastPartial = fromScratch;
  ASSERT_EQ(withoutLastPartial.end()[-2].t, Event::Kind::partial);
  withoutLastPartial.erase(withoutLastPartial.end() - 2);
  for (int check : {1, 3, checks}) {
    SCOPED_TRACE(check);
    EXPECT_EQ(session(model, true, check), withoutLastPartial);
  }
}

TEST(ReusingDecoders, AreTheDefaultAndTurnOffOnlyForExactlyOne) {
  EXPECT_TRUE(reuseRequested(nullptr));
  for (const char* value : {"", "0", "true", "01"}) EXPECT_TRUE(reuseRequested(value)) << value;
  EXPECT_FALSE(reuseRequested("1"));
}

}  // namespace
}  // namespace helper
