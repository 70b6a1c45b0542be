/*
 * Checks how the next token is chosen from hand-made logits, then how the decoding loops use that
 * choice on a tiny model. The loop tests run a prompt through the quantized decoder once and pass
 * the last position's logits and the cache to the greedy, sampled, one-by-one and batched loops,
 * whose ids must agree. A further model, generated to say a known text, ties the ids to real
 * tokens. The last test covers the switch and the line format of the memory log.
 */
#include "qwen3_asr/token_generation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <stdexcept>
#include <vector>

#include "audio_common/qwen3_tokenizer.h"
#include "qwen3_asr/memory_log.h"
#include "tensor/ops.h"
#include "tiny_decoder_fixture.h"

namespace qwen3_asr {
namespace {

using audio_common::kEndOfTurnToken;
using tensor::Array;

// Builds logits of shape [1, 1, vocab] in which ids not listed get `rest`. The ids must lie in [0,
// vocab), because the write is unchecked.
Array logitsWith(std::map<int64_t, float> values, int64_t vocab = 32, float rest = 0.0f) {
  std::vector<float> v(static_cast<size_t>(vocab), rest);
  for (const auto& [id, value] : values) v[static_cast<size_t>(id)] = value;
  return tensor::array(v, {1, 1, vocab});
}

TEST(ChooseNextToken, AppliesPenaltyNgramBanAndTiesAsTabled) {
  struct Case {
    const char* name;
    std::map<int64_t, float> logits;
    float rest;
    std::vector<int32_t> history;
    // The three numbers in the table are the repetition penalty, the n-gram size to ban and the
    // temperature; temperature 0 takes the greatest logit.
    SamplingSettings settings;
    int32_t expected;
  };
  // In the "penalised once" case 2.4 / 1.2 = 2.0 still beats 1.9, while dividing three times would
  // give about 1.39 and choose 4. The case with ids 99 and -1 turns on both the penalty and the
  // unigram ban, so both have to skip ids outside the 32.
  const std::vector<Case> cases{
      // 2.4 / 1.2 = 2.0 falls below 2.1; without the penalty 2.4 wins.
      {"penalty divides a positive logit", {{3, 2.4f}, {4, 2.1f}}, 0, {3}, {1.2f, 0, 0}, 4},
      // -1.0 * 1.2 = -1.2 falls below -1.1.
      {"penalty multiplies a negative logit", {{3, -1.0f}, {4, -1.1f}}, -5, {3}, {1.2f, 0, 0}, 4},
      {"penalty below one changes nothing", {{3, 2.4f}, {4, 2.1f}}, 0, {3}, {0.8f, 0, 0}, 3},
      {"penalised once however often seen", {{3, 2.4f}, {4, 1.9f}}, 0, {3, 3, 3}, {1.2f, 0, 0}, 3},
      // History 5 7 5 with n = 2: 7 followed 5 before, so it is banned.
      {"bigram ban", {{7, 3.0f}, {8, 2.0f}}, 0, {5, 7, 5}, {1.0f, 2, 0}, 8},
      // n = 3: the pair 7 5 never occurred before, so nothing is banned.
      {"trigram without a match", {{7, 3.0f}, {8, 2.0f}}, 0, {5, 7, 5}, {1.0f, 3, 0}, 7},
      {"unigram bans the whole history",
       {{5, 3.0f}, {7, 2.5f}, {8, 2.0f}},
       0,
       {5, 7},
       {1.0f, 1, 0},
       8},
      {"ties go to the lower id", {{10, 1.0f}, {20, 1.0f}}, 0, {}, {1.0f, 1, 0}, 10},
      {"ids outside the vocabulary are skipped", {{3, 1.0f}}, 0, {99, -1}, {1.2f, 1, 0}, 3},
      {"nothing above -inf gives 0", {}, -INFINITY, {}, {1.0f, 1, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseNextToken(logitsWith(c.logits, 32, c.rest), c.history, c.settings), c.expected)
        << c.name;
  }
  // An empty row has no winner and gives 0, like a row of -inf.
  EXPECT_EQ(chooseNextToken(Array({0}, tensor::float32), {}, SamplingSettings{1.0f, 1, 0}), 0);
}

// The greedy choice is a strict "greater than" scan from -inf, whether the logits are
// float32 or bfloat16 and wherever the winner lies in a long row.
TEST(ChooseNextToken, GreedyChoiceIsTheFirstStrictMaximum) {
  struct Case {
    const char* name;
    std::map<int64_t, float> logits;
    float rest;
    int32_t expected;
  };
  constexpr int64_t kVocab = 3000;  // several chunks of the scan, the last one partial
  // A comparison with NaN is false and -0 equals +0, so neither can displace the value a strict
  // scan already holds. The zero case sets the rest to -1 to make the two zeros the maximum.
  const std::vector<Case> cases{
      {"a NaN never wins", {{5, NAN}, {9, 1.0f}}, 0, 9},
      {"-0 and +0 tie, the first wins", {{7, -0.0f}, {8, 0.0f}}, -1, 7},
      {"ties across chunks go to the lower id", {{2999, 4.0f}, {1500, 4.0f}}, 0, 1500},
      {"the last id can win", {{2999, 4.0f}}, 0, 2999},
      {"+inf wins", {{2048, INFINITY}, {3, 1e30f}}, 0, 2048},
      {"only NaN and -inf give 0", {{4, NAN}}, -INFINITY, 0},
  };
  for (const Case& c : cases) {
    const Array logits = logitsWith(c.logits, kVocab, c.rest);
    // The listed winners stay ahead, and the ties stay ties, after rounding to bfloat16, so one
    // expected id serves both types.
    for (const Array& typed : {logits, tensor::astype(logits, tensor::bfloat16)}) {
      EXPECT_EQ(chooseNextToken(typed, {}, SamplingSettings{1.0f, 0, 0}), c.expected)
          << c.name << " (" << tensor::dtype_name(typed.dtype()) << ")";
    }
  }
}

TEST(ChooseNextToken, TemperatureSpreadsEqualLogitsOverEveryId) {
  const Array flat = logitsWith({}, 4);
  std::vector<int> counts(4, 0);
  for (int i = 0; i < 4000; ++i) ++counts[chooseNextToken(flat, {}, SamplingSettings{1, 0, 1.0f})];
  // With four equal ids the expected count is 1000 and the standard deviation about 27, so a
  // margin of 150 is over five deviations and a chance failure is very unlikely.
  for (int c : counts) EXPECT_NEAR(c, 1000, 150);
}

class Generation : public ::testing::Test {
 protected:
  // One model serves the whole suite, so it is generated and loaded once; the tests take it by
  // const reference.
  static void SetUpTestSuite() { tiny_ = new testing::TinyDecoder(); }
  static void TearDownTestSuite() { delete tiny_; }

  // Prefill of a prompt of `length` tokens starting at `first`.
  static PrefillResult prefill(int32_t first, int64_t length) {
    std::vector<int32_t> ids;
    // Steps through the vocabulary and wraps below 151936: starting at 5 the ids are 5, 104734,
    // 57527. Different starts therefore give different prompts of the same length.
    for (int64_t i = 0; i < length; ++i)
      ids.push_back(static_cast<int32_t>((first + i * 104729) % 151936));
    const auto& model = *tiny_->quantized;
    auto [hidden, cache] = model(tensor::array(ids, {1, length}, tensor::int32));
    // Only the last position predicts the next token, so the hidden states are cut to it before
    // the embedding projects them to logits. This needs a length of at least 1.
    return {model.embedTokens().asLinear(tensor::slice_axis(hidden, 1, length - 1, length)),
            std::move(cache)};
  }

  static testing::TinyDecoder* tiny_;
};
testing::TinyDecoder* Generation::tiny_ = nullptr;

TEST_F(Generation, TokenLimitsAndAnImmediateEndToken) {
  const QuantizedTextModel& model = *tiny_->quantized;
  const PrefillResult p = prefill(5, 6);
  const auto never = [] {};
  const SamplingSettings penalty{1.2f, 0, 0};
  EXPECT_TRUE(decodeGreedy(model, p, 0, never).empty());
  EXPECT_TRUE(decodeSampled(model, p, 0, penalty, never).empty());
  // With a limit of 0 the result still has one empty list per input, not an empty outer list.
  EXPECT_EQ(decodeEach(model, {p, p}, 0), (std::vector<std::vector<int32_t>>(2)));
  EXPECT_EQ(decodeBatched(model, {p, p}, 0), (std::vector<std::vector<int32_t>>(2)));
  EXPECT_EQ(decodeGreedy(model, p, 1, never).size(), 1u);
  EXPECT_EQ(decodeSampled(model, p, 1, penalty, never).size(), 1u);
  EXPECT_EQ(decodeGreedy(model, p, 7, never).size(), 7u);  // a random model rarely ends

  // The logits put the end token first, so the loops stop after one id despite the limit of 10.
  // The end token itself is part of the result.
  const PrefillResult ending{logitsWith({{kEndOfTurnToken, 5.0f}}, 151936), p.cache};
  EXPECT_EQ(decodeGreedy(model, ending, 10, never), std::vector<int32_t>{kEndOfTurnToken});
  EXPECT_EQ(decodeSampled(model, ending, 10, penalty, never),
            std::vector<int32_t>{kEndOfTurnToken});
}

TEST_F(Generation, SeveralInputsGetWhatEachGetsAlone) {
  const QuantizedTextModel& model = *tiny_->quantized;
  // The same prefills go to several loops in turn, so a loop that altered a shared cache would
  // spoil the comparisons after it. Their prompts have equal lengths, which the batched loop
  // requires.
  const std::vector<PrefillResult> inputs{prefill(1, 5), prefill(2, 5), prefill(3, 5)};
  const auto never = [] {};
  std::vector<std::vector<int32_t>> alone;
  for (const PrefillResult& p : inputs) alone.push_back(decodeGreedy(model, p, 6, never));
  EXPECT_EQ(decodeEach(model, inputs, 6), alone);
  EXPECT_EQ(decodeBatched(model, inputs, 6), alone);
  // The neutral sampled loop follows the greedy one.
  EXPECT_EQ(decodeSampled(model, inputs[0], 6, SamplingSettings{}, never), alone[0]);
  // Prompts of 5 and 6 tokens cannot share a batch.
  EXPECT_THROW(decodeBatched(model, {prefill(1, 5), prefill(2, 6)}, 3), std::invalid_argument);
}

TEST_F(Generation, CancellationStopsWithNoIds) {
  const QuantizedTextModel& model = *tiny_->quantized;
  const PrefillResult p = prefill(9, 4);
  // 1 cancels at the first check, 3 after two checks have passed, so both an immediate stop and
  // one in mid-run are covered.
  for (int cancelAt : {1, 3}) {
    int calls = 0;
    // The callback cancels by throwing, and the loop has to let the exception through, so the
    // caller gets no partial list.
    const auto check = [&] {
      if (++calls == cancelAt) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW(decodeGreedy(model, p, 10, check), std::runtime_error);
    // The check counts through a reference, so without this reset the second loop would start past
    // `cancelAt` and never be cancelled.
    calls = 0;
    EXPECT_THROW(decodeSampled(model, p, 10, SamplingSettings{1.1f, 0, 0}, check),
                 std::runtime_error);
  }
}

TEST(GenerationOfASayingModel, GreedyIdsAreTheTextsTokens) {
  const std::string text = "Good morning, everyone.";
  const testing::TinyDecoder tiny(text);
  audio_common::Qwen3Tokenizer tokenizer;
  // The vocabulary comes from the generated directory, so `tiny` has to be alive here.
  tokenizer.load(tiny.dir / "vocab.json");
  std::vector<int32_t> expected;
  for (int64_t id : tokenizer.encode(text)) expected.push_back(static_cast<int32_t>(id));
  // The loop returns the end token as well, so the expected ids need it after the text.
  expected.push_back(kEndOfTurnToken);
  const std::vector<int32_t> prompt{151644, 8948, 198, 151645, 198, 151644, 77091, 198, 151704};
  // The 9 here and the slice from 8 to 9 below follow the prompt's length and must change with it.
  auto [hidden, cache] = (*tiny.quantized)(tensor::array(prompt, {1, 9}, tensor::int32));
  const PrefillResult p{tiny.quantized->embedTokens().asLinear(tensor::slice_axis(hidden, 1, 8, 9)),
                        std::move(cache)};
  // The limit of 100 exceeds the expected length, so the match also shows that decoding stopped at
  // the end token.
  EXPECT_EQ(decodeGreedy(*tiny.quantized, p, 100, [] {}), expected);
}

TEST(MemoryLog, OnOnlyForExactlyOneAndLinesHaveTheStatedForm) {
  EXPECT_TRUE(detail::memoryLogRequested("1"));
  // Near misses such as "01" and "1 " count as off: the value is compared as a whole string, not
  // parsed as a number.
  for (const char* off : {"true", "01", "", "1 ", "0"})
    EXPECT_FALSE(detail::memoryLogRequested(off)) << off;
  EXPECT_FALSE(detail::memoryLogRequested(nullptr));
  const std::string line = detail::memoryLine("prefill");
  EXPECT_TRUE(
      std::regex_match(line, std::regex("MEM prefill: active=[0-9]+ peak=[0-9]+ cache=[0-9]+ "
                                        "footprint=[0-9]+\n")))
      << line;
}

}  // namespace
}  // namespace qwen3_asr
