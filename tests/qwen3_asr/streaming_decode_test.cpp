// Decodes of a growing tail that keep their work (StreamingDecodeState) against decodes
// from scratch: the same features and encoder rows exactly, prefill logits within the
// rounding of a shorter pass, and the same ids, on a generated tiny model with random
// weights and on one that says a text; drafts that disagree anywhere still give the ids
// of a decode from scratch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio_common/special_tokens.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "qwen3_asr/qwen3_asr_model.h"
#include "qwen3_asr/streaming_decode_state.h"
#include "qwen3_asr_testkit/model_generator.h"
#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;
using audio_common::kAsrTextToken;
using audio_common::kEndOfTurnToken;
using tensor::Array;

constexpr int64_t kRate = 16000;

// Speech-like audio: harmonics under a slow swell, with a loud burst from `burstFrom` on
// (seconds), so that the loudest frame, and with it the features' floor, rises late.
std::vector<float> audio(double seconds, double burstFrom = 1e9) {
  std::vector<float> s(static_cast<size_t>(seconds * kRate));
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / kRate;
    const double gain = t >= burstFrom ? 0.9 : 0.05 * (1.2 + std::sin(t * 2.3));
    s[i] = float(gain * (std::sin(t * 2 * M_PI * 170) + 0.4 * std::sin(t * 2 * M_PI * 430))) +
           noise(rng);
  }
  return s;
}

bool sameValues(const Array& a, const Array& b) {
  return a.shape() == b.shape() && a.dtype() == b.dtype() &&
         std::memcmp(a.raw_data(), b.raw_data(), a.nbytes()) == 0;
}

// The ends (seconds) of a tail's decodes: small and large appends, past one and two
// encoder windows (8 s, 16 s), a shorter decode in the middle (a commit), the finish.
const std::vector<double> kEnds = {0.6, 0.7, 1.5, 3.0, 4.2, 7.9, 8.3, 9.0, 5.1, 9.4, 16.4, 17.0};

TEST(StreamingFeatures, EveryFrameEqualsTheFramesOfTheWholeBuffer) {
  const WhisperFeatureExtractor extractor;
  const std::vector<float> samples = audio(17.0, /*burstFrom=*/15.0);
  LogMelCache cache;
  for (double end : kEnds) {
    SCOPED_TRACE(end);
    const std::span<const float> tail(samples.data(), static_cast<size_t>(end * kRate));
    const int64_t before = static_cast<int64_t>(cache.values.size()) / 128;
    const Array kept = extractor.extractFeatures(tail, cache);
    EXPECT_TRUE(sameValues(kept, extractor.extractFeatures(tail)));
    // Frames heard before are kept, but for those in the block the new ones start in.
    const int64_t frames = static_cast<int64_t>(cache.values.size()) / 128;
    EXPECT_LE(cache.framesComputed, std::max<int64_t>(0, frames - before) + 256 + 2);
  }
}

class StreamingDecode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const auto& [name, say] :
         {std::pair<std::string, std::optional<std::string>>{"random", std::nullopt},
          {"say", "Good morning, everyone."}}) {
      const fs::path dir =
          fs::temp_directory_path() / ("tolvan_streaming_" + std::to_string(::getpid()) + name);
      ModelGeneratorOptions o;
      o.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
      o.say = say;
      writeGeneratedModel(dir, o);
      models().push_back(
          Qwen3ASRModel::load(dir, "test/Qwen3-ASR-0.6B-4bit", std::nullopt, dir / "config.json"));
      fs::remove_all(dir);
    }
  }
  static void TearDownTestSuite() { models().clear(); }
  static std::vector<std::shared_ptr<Qwen3ASRModel>>& models() {
    static std::vector<std::shared_ptr<Qwen3ASRModel>> all;
    return all;
  }

  // What one run made, stage by stage.
  struct Run final : TranscriptionObserver {
    void featuresMade(const Array& f) override { features = f; }
    void audioEncoded(const Array& a) override { encoded = a; }
    void prefilled(const Prompt&, const PrefillResult& p) override {
      logits = tensor::astype(p.logits, tensor::float32).to_vector<float>();
    }
    void idsGenerated(const std::vector<int32_t>& generated) override { ids = generated; }
    Array features, encoded;
    std::vector<float> logits;
    std::vector<int32_t> ids;
    std::string text;
  };

  static Run decode(Qwen3ASRModel& model, std::span<const float> samples,
                    const Qwen3DecodingOptions& options, StreamingDecodeState* state) {
    Run run;
    run.text = model.run(samples, kRate, options, run, state);
    return run;
  }

  static void expectClose(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    double worst = 0, scale = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, double(std::fabs(a[i] - b[i])));
      scale = std::max(scale, double(std::fabs(b[i])));
    }
    EXPECT_LE(worst, 0.02 * std::max(1.0, scale));
  }
};

// A tail decoded again and again as it grows (partials without context or language), once
// shorter (a commit) and at the end with both (the final): every reusing decode equals the
// decode from scratch.
TEST_F(StreamingDecode, AGrowingTailDecodesLikeFromScratch) {
  const std::vector<float> samples = audio(17.0, /*burstFrom=*/15.0);
  Qwen3DecodingOptions partial, final;
  partial.maxTokens = final.maxTokens = 24;
  final.context = "Names: Ada";
  final.language = "English";
  for (const auto& model : models()) {
    StreamingDecodeState state;
    int64_t reusedPositions = 0, acceptedDrafts = 0;
    for (size_t i = 0; i < kEnds.size(); ++i) {
      const bool last = i + 1 == kEnds.size();
      SCOPED_TRACE(kEnds[i]);
      const std::span<const float> tail(samples.data(), static_cast<size_t>(kEnds[i] * kRate));
      const Qwen3DecodingOptions& options = last ? final : partial;
      const Run scratch = decode(*model, tail, options, nullptr);
      const Run kept = decode(*model, tail, options, &state);
      const StageTimes& t = model->lastStageTimes();
      reusedPositions += t.promptPositions - t.positionsPrefilled;
      acceptedDrafts += t.draftAccepted;
      EXPECT_TRUE(sameValues(kept.features, scratch.features));
      EXPECT_TRUE(sameValues(kept.encoded, scratch.encoded));
      expectClose(kept.logits, scratch.logits);
      EXPECT_EQ(kept.ids, scratch.ids);
      EXPECT_EQ(kept.text, scratch.text);
    }
    EXPECT_GT(reusedPositions, 0);
    EXPECT_GT(acceptedDrafts, 0);
  }
}

// Drafts that are wrong at their first, a middle or their last id, that go on past the
// answer, or end early, cost speed but never change the ids.
TEST_F(StreamingDecode, DraftsThatDisagreeStillGiveTheIdsOfAScratchDecode) {
  const std::vector<float> samples = audio(3.0);
  Qwen3DecodingOptions options;
  options.maxTokens = 12;
  for (const auto& model : models()) {
    const std::vector<int32_t> ids = decode(*model, samples, options, nullptr).ids;
    ASSERT_GE(ids.size(), 4u);
    const auto changed = [&](size_t at) {
      std::vector<int32_t> d = ids;
      d[at] = d[at] == 11 ? 12 : 11;
      return d;
    };
    std::vector<int32_t> longer = ids;
    longer.insert(longer.end(), {11, 12, 13, kEndOfTurnToken, 14});
    std::vector<int32_t> early(ids.begin(), ids.begin() + 2);
    early.push_back(kEndOfTurnToken);
    struct Case {
      const char* name;
      std::vector<int32_t> draft;
      int64_t accepted;
    };
    const std::vector<Case> cases = {
        {"wrong first", changed(0), 0},
        {"wrong middle", changed(ids.size() / 2), int64_t(ids.size() / 2)},
        {"wrong last", changed(ids.size() - 1), int64_t(ids.size() - 1)},
        {"longer", longer, int64_t(ids.size())},
        {"ends early", early, ids[2] == kEndOfTurnToken ? 3 : 2},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<int32_t> continuation{kAsrTextToken};
      continuation.insert(continuation.end(), c.draft.begin(), c.draft.end());
      StreamingDecodeState state(continuation);
      EXPECT_EQ(decode(*model, samples, options, &state).ids, ids);
      EXPECT_EQ(model->lastStageTimes().draftAccepted, std::min<int64_t>(c.accepted, 11));
    }
  }
}

// A decode stopped by an observer's exception (as the helper stops a stale partial) leaves a
// state that the same decode continues from: the stages it finished are not computed
// again, the prompt cache of the last finished prefill still serves the windows not
// computed since, and the ids are those of a decode from scratch.
TEST_F(StreamingDecode, ADecodeStoppedEarlyKeepsWhatItsFinishedStagesMade) {
  // Stops at the start of `stage` (piece 0) or before its piece-th piece of work.
  struct Stop final : TranscriptionObserver {
    TranscriptionStage stage = TranscriptionStage::features, current = stage;
    int piece = 0, pieces = 0;
    void stageStarting(TranscriptionStage s) override {
      current = s;
      pieces = 0;
      if (s == stage && piece == 0) throw std::runtime_error("stopped");
    }
    void pieceStarting() override {
      if (current == stage && ++pieces == piece) throw std::runtime_error("stopped");
    }
    void stepStarting(int64_t) override {
      if (stage == TranscriptionStage::generation) throw std::runtime_error("stopped");
    }
  };
  struct Case {
    const char* name;
    TranscriptionStage stage;
    int piece;
    bool encoderKept, prefillKept;
  };
  using enum TranscriptionStage;
  const Case cases[] = {{"before the encoder", encoder, 0, false, false},
                        {"after the encoder's first chunk", encoder, 2, false, false},
                        {"before the prefill", prefill, 0, true, false},
                        {"after the prefill's first layer", prefill, 2, true, false},
                        {"at the first step", generation, 1, true, true}};
  const std::vector<float> samples = audio(9.5);
  const std::span<const float> whole(samples), shorter(samples.data(), size_t(8.5 * kRate));
  Qwen3DecodingOptions options;
  options.maxTokens = 12;
  for (const auto& model : models()) {
    const std::vector<int32_t> ids = decode(*model, whole, options, nullptr).ids;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      StreamingDecodeState state;
      decode(*model, shorter, options, &state);
      Stop stop;
      stop.stage = c.stage;
      stop.piece = c.piece;
      EXPECT_THROW(model->run(whole, kRate, options, stop, &state), std::runtime_error);
      EXPECT_EQ(decode(*model, whole, options, &state).ids, ids);
      const StageTimes& t = model->lastStageTimes();
      EXPECT_EQ(t.chunksEncoded == 0, c.encoderKept);
      EXPECT_EQ(t.positionsPrefilled == 1, c.prefillKept);
      // The first window (8 chunks, 104 rows) was complete before: its rows come from the
      // cache of the last finished prefill, whatever the stopped decode did.
      EXPECT_LE(t.positionsPrefilled, t.promptPositions - 104);
    }
  }
}

TEST(StreamingDecodeState, TheTailAfterACommitDraftsWhatTheLongerDecodeSaidBeyondIt) {
  const int32_t a = kAsrTextToken, e = kEndOfTurnToken;
  struct Case {
    std::vector<int32_t> longer, committed, draft;
  };
  const std::vector<Case> cases = {
      {{a, 1, 2, 3, 4, e}, {a, 1, 2, e}, {a, 3, 4, e}},
      {{9, a, 1, 2, 3, e}, {8, a, 1, e}, {9, a, 2, 3, e}},  // the longer decode's header
      {{a, 1, 2, e}, {a, 1, 2, e}, {a, e}},
      {{a, 1, 2, e}, {a, 5, e}, {}},     // not the same beginning
      {{1, 2, e}, {a, 1, e}, {}},        // no marker
      {{a, 1, e}, {a, 1, 2, 3, e}, {}},  // committed more than was said
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StreamingDecodeState::remainderAfterCommit(c.longer, c.committed), c.draft);
  }
}

}  // namespace
}  // namespace qwen3_asr
