/*
 * Checks three static helpers of StreamingTranscription: joining text pieces, choosing a language
 * from the scripts in a text, and finding the quietest place to split audio. The helpers run on
 * tables of input and expected result, with no session or decoder created. The split search is
 * also compared with a brute-force search on random noise.
 */
#include "local_asr_core/streaming_transcription.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace local_asr_core {
namespace {

struct JoinCase {
  std::vector<std::string> pieces;
  std::string joined;
};

// Blanks around a piece are dropped first, and pieces left empty add no separator. A space goes in
// only when the characters on both sides of the seam are ASCII; a newline counts as one, hence
// "a\n b".
TEST(Joined, SeparatesASCIINeighboursWithOneSpace) {
  const std::vector<JoinCase> cases = {
      {{}, ""},
      {{"Hello", " ", "world "}, "Hello world"},
      {{"Hi.", "There"}, "Hi. There"},
      {{"abc", "\xc3\xbc"}, "abc\xc3\xbc"},                               // abc + ü: no space
      {{"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xb8\x96\xe7\x95\x8c"}, "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c"},
      {{"\xe4\xbd\xa0", "ok"}, "\xe4\xbd\xa0ok"},
      {{"\tone\t", "\xe3\x80\x80two\xc2\xa0", "three"}, "one two three"},  // tab, ideographic and no-break space
      {{"a\n", "b"}, "a\n b"},                                             // newlines are not trimmed
      {{"", "  ", "x", ""}, "x"},
      {{"a", "(b)"}, "a (b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamingTranscription::joined(c.pieces), c.joined);
  }
}

struct ScriptCase {
  std::string text;
  std::optional<std::string> latin;
  std::optional<std::string> language;
};

// One Kana character decides for Japanese even beside two Latin letters. Otherwise Hangul wins
// over Han when it has at least as many characters: 2 to 1 and 1 to 1 give Korean, 1 to 2 gives
// Chinese. One Latin letter is too few to decide.
TEST(ScriptLanguage, DecidesByScriptCounts) {
  const std::optional<std::string> none;
  const std::vector<ScriptCase> cases = {
      {"\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xa7\xe3\x81\x99", none, "Japanese"},      // 東京です
      {"\xe3\x82\xab ok", "English", "Japanese"},                                  // any Kana wins
      {"\xec\x84\x9c\xec\x9a\xb8 \xe4\xb8\xad", none, "Korean"},                   // 서울 中: Hangul 2 >= Han 1
      {"\xed\x95\x9c \xe4\xb8\xad", none, "Korean"},                               // 한 中: tie goes to Korean
      {"\xe4\xb8\xad\xe6\x96\x87 \xed\x95\x9c", none, "Chinese"},                  // 中文 한
      {"\xe3\x90\x80", none, "Chinese"},                                           // U+3400, extension A
      {"ok", "English", "English"},
      {"ok", none, none},
      {"a", "English", none},
      {"\xc3\xa9\xc3\xa9 12", "French", none},                                     // accented letters are not counted
      {"", "English", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamingTranscription::scriptLanguage(c.text, c.latin), c.language) << c.text;
  }
}

constexpr int64_t rate = 16000;
constexpr int64_t w = 320;  // samples per window at 16 kHz

// Loud samples with quiet windows wherever `quiet` says so.
std::vector<float> windows(const std::vector<bool>& quiet) {
  std::vector<float> samples;
  // 0.25 squared is exact in binary, so equally loud stretches tie exactly and the cases can check
  // which one is chosen.
  for (bool q : quiet) samples.insert(samples.end(), w, q ? 0.0f : 0.25f);
  return samples;
}

struct QuietCase {
  const char* name;
  std::vector<float> samples;
  int64_t from, to;
  int64_t sampleRate;
  // Index into `samples`, not relative to `from`; empty when fewer than 15 whole windows fit.
  std::optional<int64_t> point;
};

TEST(QuietestPoint, FindsTheMiddleOfTheQuietestStretch) {
  // Quiet windows 5 to 19 and 35 to 49 each hold exactly one silent 15-window stretch. The first
  // starts at window 5, so its middle window is 5 + 7 = 12.
  std::vector<bool> twoQuiet(60, false);
  for (int k = 5; k < 20; ++k) twoQuiet[k] = true;
  for (int k = 35; k < 50; ++k) twoQuiet[k] = true;
  // Twenty quiet windows hold several silent stretches; the earliest starts at window 20, giving
  // 27. With `from` at 10 the whole window grid, and so the answer, shifts by 10 samples.
  std::vector<bool> lateQuiet(40, false);
  for (int k = 20; k < 40; ++k) lateQuiet[k] = true;
  const std::vector<QuietCase> cases = {
      {"exactly 15 windows", windows(std::vector<bool>(15, false)), 0, 15 * w, rate, 7 * w},
      {"15 windows at an offset", windows(std::vector<bool>(20, false)), 3 * w, 18 * w, rate, 10 * w},
      {"one sample short of 15 windows", windows(std::vector<bool>(15, false)), 0, 15 * w - 1, rate, std::nullopt},
      {"two equally quiet stretches: the earlier", windows(twoQuiet), 0, 60 * w, rate, 12 * w},
      {"quiet end", windows(lateQuiet), 0, 40 * w, rate, 27 * w},
      {"range clamped to the buffer", windows(std::vector<bool>(15, false)), -500, 1'000'000, rate, 7 * w},
      {"partial trailing window unused", windows(lateQuiet), 10, 40 * w, rate, 10 + 27 * w},
      {"empty range", windows(std::vector<bool>(15, false)), 15 * w, 0, rate, std::nullopt},
      {"extreme range", windows(std::vector<bool>(15, false)), INT64_MAX, INT64_MIN, rate, std::nullopt},
      {"sample rate below 50", windows(std::vector<bool>(15, false)), 0, 15 * w, 49, std::nullopt},
      {"sample rate 50: one-sample windows", std::vector<float>(20, 0.0f), 0, 20, 50, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamingTranscription::quietestPoint(c.samples, c.from, c.to, c.sampleRate), c.point) << c.name;
  }
}

// Plain reference: every 15-window stretch summed from scratch.
int64_t referenceQuietestPoint(const std::vector<float>& samples, int64_t from, int64_t to, int64_t window) {
  // Needs a range inside the buffer with at least 15 windows: nothing is clamped, and with fewer
  // `bestIndex` would stay -1.
  const int64_t count = (to - from) / window;
  double best = 0;
  int64_t bestIndex = -1;
  for (int64_t i = 0; i + 15 <= count; ++i) {
    double sum = 0;
    for (int64_t s = from + i * window; s < from + (i + 15) * window; ++s) sum += double(samples[s]) * samples[s];
    // Strictly less, so the earliest of equal stretches is kept.
    if (bestIndex < 0 || sum < best) {
      best = sum;
      bestIndex = i;
    }
  }
  return from + (bestIndex + 7) * window;
}

TEST(QuietestPoint, MatchesReferenceOnRandomEnvelopes) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_real_distribution<float> level(0.0f, 1.0f);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<float> samples;
    for (int k = 0; k < 200; ++k) {
      const float amplitude = level(random);
      for (int s = 0; s < w; ++s) samples.push_back(amplitude * unit(random));
    }
    // All trials but the first start off the window grid. The last one searches [703, 62081),
    // which is 191 whole windows and a remainder.
    const int64_t from = 37 * trial, to = static_cast<int64_t>(samples.size()) - 101 * trial;
    EXPECT_EQ(StreamingTranscription::quietestPoint(samples, from, to, rate),
              referenceQuietestPoint(samples, from, to, w))
        << trial;
  }
}

}  // namespace
}  // namespace local_asr_core
