#include "local_asr_core/streaming_transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "unicode_text/characters.h"

namespace local_asr_core {
namespace {

using Partial = StreamingTranscription::Partial;
using Final = StreamingTranscription::Final;
const std::optional<std::string> none;

constexpr int64_t rate = 16000;

int64_t at(double seconds) { return std::llround(seconds * rate); }

struct Call {
  int64_t start, end;
  std::optional<std::string> context, language;
  bool operator==(const Call&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "[" << call.start << ", " << call.end << ") context=" << call.context.value_or("-")
             << " language=" << call.language.value_or("-");
}

// Replies with scripted texts in order ("" once they run out) and records every call.
class ScriptedDecoder : public SegmentDecoder {
 public:
  explicit ScriptedDecoder(std::deque<std::string> replies = {}) : replies_(std::move(replies)) {}

  std::string decode(SampleRange range, const std::optional<std::string>& context,
                     const std::optional<std::string>& language) override {
    EXPECT_EQ(static_cast<int64_t>(range.samples.size()), range.end - range.start);
    calls.push_back({range.start, range.end, context, language});
    if (replies_.empty()) return "";
    std::string reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  std::vector<Call> calls;

 private:
  std::deque<std::string> replies_;
};

// Audio built from loud and silent stretches.
class Audio {
 public:
  Audio& loud(double seconds) { return add(seconds, 0.1f); }
  Audio& silent(double seconds) { return add(seconds, 0.0f); }
  const std::vector<float>& samples() const { return samples_; }

 private:
  Audio& add(double seconds, float amplitude) {
    for (int64_t i = 0; i < at(seconds); ++i) samples_.push_back(i % 2 ? amplitude : -amplitude);
    return *this;
  }
  std::vector<float> samples_;
};

struct Fixture {
  std::shared_ptr<ScriptedDecoder> decoder;
  StreamingTranscription session;

  Fixture(std::deque<std::string> replies, std::optional<std::string> context = none,
          std::optional<std::string> latin = "English", StreamingTranscription::Config config = {})
      : decoder(std::make_shared<ScriptedDecoder>(std::move(replies))),
        session(decoder, std::move(context), std::move(latin), config) {}

  void append(const Audio& audio) { session.append(audio.samples()); }
};

TEST(StreamingTranscription, PartialIsDueAfterStepAndMinimumAudio) {
  Fixture f({"hello"}, "names", "English");
  f.append(Audio().loud(0.6));
  EXPECT_EQ(f.session.stepIfDue(), std::nullopt);
  EXPECT_TRUE(f.decoder->calls.empty());

  f.append(Audio().loud(0.2));
  EXPECT_EQ(f.session.stepIfDue(), (Partial{"hello", 0}));
  // Partial decodes never pass the context or a language.
  EXPECT_EQ(f.decoder->calls, (std::vector<Call>{{0, 12800, none, none}}));
  EXPECT_EQ(f.session.lastDraftIndex(), 12800);

  f.append(Audio().loud(0.79));
  EXPECT_EQ(f.session.stepIfDue(), std::nullopt);
  f.append(Audio().loud(0.01));
  EXPECT_NE(f.session.stepIfDue(), std::nullopt);
  EXPECT_EQ(f.decoder->calls.back(), (Call{0, 25600, none, none}));
  EXPECT_DOUBLE_EQ(f.session.audioDuration(), 1.6);
}

TEST(StreamingTranscription, SilentTailIsNotDecodedAndClearsTheDraft) {
  Fixture f({"hello world", "how"});
  f.append(Audio().loud(7).silent(5));
  ASSERT_EQ(f.session.stepIfDue(), (Partial{"hello world", 10}));  // commit at 7.14 s; the silent tail gives no draft
  EXPECT_EQ(f.decoder->calls.size(), 1u);
  EXPECT_EQ(f.session.tailDraft(), "");
}

TEST(StreamingTranscription, CommitsAtTheQuietestPointThenDecodesTheTail) {
  Fixture f({"hello world", "how"});
  f.append(Audio().loud(7).silent(1).loud(4));
  // Search from 6 s in 20 ms windows: the first all-silent 300 ms starts at 7 s;
  // the split is the start of its eighth window.
  const int64_t split = at(7) + 7 * 320;
  EXPECT_EQ(f.session.stepIfDue(), (Partial{"hello world how", 10}));  // the next piece may join "d"
  EXPECT_EQ(f.decoder->calls, (std::vector<Call>{{0, split, none, none}, {split, at(12), none, none}}));
  EXPECT_EQ(f.session.commitIndex(), split);
  EXPECT_EQ(f.session.committedText(), "hello world");
  EXPECT_EQ(f.session.tailDraft(), "how");
}

TEST(StreamingTranscription, FixedCountsGraphemeClustersOfTheCommittedPart) {
  Fixture f({"\xe4\xbd\xa0\xe5\xa5\xbd", "\xe4\xb8\x96\xe7\x95\x8c"});  // 你好, 世界
  f.append(Audio().loud(7).silent(1).loud(4));
  // 你 only: 好 stays open until the next committed piece shows it unchanged.
  EXPECT_EQ(f.session.stepIfDue(), (Partial{"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c", 1}));
}

// Once `fixed` counted the space before the draft ("hello " of "hello how"), but when
// the next committed piece began with a non-ASCII letter `joined` put no space there,
// so a prefix the host was told is final changed ("helloüber").
TEST(StreamingTranscription, FixedPrefixNoLongerChangesWhenTheNextPieceJoinsWithoutASpace) {
  Fixture f({"hello", "how", "\xc3\xbc" "ber"});  // ü
  f.append(Audio().loud(7).silent(1).loud(4));
  const Partial first = *f.session.stepIfDue();
  f.append(Audio().loud(7.5).silent(1).loud(4));  // 24.5 s: the second commit
  const Partial second = *f.session.stepIfDue();
  ASSERT_EQ(second.text.rfind("hello\xc3\xbc" "ber", 0), 0u) << second.text;
  EXPECT_EQ(first, (Partial{"hello how", 4}));
  EXPECT_EQ(first.text.substr(0, 5), second.text.substr(0, 5));
  // A draft that begins with a combining mark extends the committed text's last
  // cluster, which therefore is not fixed either.
  Fixture g({"cafe", "\xcc\x81 noir"});  // U+0301 COMBINING ACUTE ACCENT
  g.append(Audio().loud(7).silent(1).loud(4));
  EXPECT_EQ(g.session.stepIfDue(), (Partial{"cafe\xcc\x81 noir", 3}));
}

// The first `n` user-perceived characters of `text` (all of them when it has fewer).
std::string firstCharacters(std::string_view text, int64_t n) {
  const std::vector<std::string_view> characters = unicode_text::userCharacters(text);
  std::string prefix;
  for (size_t i = 0; i < std::min(characters.size(), static_cast<size_t>(n)); ++i)
    prefix += characters[i];
  return prefix;
}

// Once a partial counted the committed text's last character as fixed, and a committed
// piece that began with a character joining it then changed it ("e" became "é"): 184
// times in one stream. Here every committed piece, the last draft and the final tail
// begin with such a character.
TEST(StreamingTranscription, FixedPrefixNoLongerChangesWhenTheNextPieceJoinsTheLastCharacter) {
  const struct {
    const char* name;
    std::string base, joiner;  // `joiner` joins `base` into one user-perceived character
  } kinds[] = {
      {"combining acute accent", "e", "\xcc\x81"},                           // U+0301
      {"regional indicators", "\xf0\x9f\x87\xb8", "\xf0\x9f\x87\xaa"},  // S, E: a flag
      {"Hangul jamo", "\xe1\x84\x80", "\xe1\x85\xa1"},                   // U+1100, U+1161
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // Commit, draft, commit, draft, final tail: the first draft is empty, so the first
    // partial shows only committed text; the second draft extends the committed text.
    Fixture f({"x" + k.base, "", k.joiner + " y" + k.base, k.joiner, k.joiner + " z"});
    std::vector<Partial> partials;
    f.append(Audio().loud(7).silent(1).loud(4));
    partials.push_back(*f.session.stepIfDue());
    f.append(Audio().loud(7.5).silent(1).loud(4));
    partials.push_back(*f.session.stepIfDue());
    const std::string final = f.session.finish().text;
    ASSERT_EQ(final, "x" + k.base + k.joiner + " y" + k.base + k.joiner + " z");
    EXPECT_EQ(partials[0], (Partial{"x" + k.base, 1}));
    EXPECT_EQ(partials[1], (Partial{"x" + k.base + k.joiner + " y" + k.base + k.joiner, 4}));
    for (size_t i = 0; i < partials.size(); ++i) {
      const std::string settled = firstCharacters(partials[i].text, partials[i].fixed);
      for (size_t later = i + 1; later < partials.size(); ++later)
        EXPECT_EQ(firstCharacters(partials[later].text, partials[i].fixed), settled) << i << later;
      EXPECT_EQ(firstCharacters(final, partials[i].fixed), settled) << i;
    }
  }
}

// Once only one segment was committed per step, so 30 minutes of audio sent faster
// than real time and then `finish` left the last ~25 minutes to one decode (a real
// model caps one decode at 448 tokens: most words were lost). Now the session commits
// as often as needed, and no decode covers more than commitAfter seconds.
TEST(StreamingTranscription, AudioSentFasterThanRealTimeNoLongerEndsInOneHugeFinalDecode) {
  Audio minutes;
  for (int i = 0; i < 30; ++i) minutes.loud(9.5).silent(0.5);  // five minutes
  for (bool stepFirst : {true, false}) {
    Fixture f({}, none, "English");
    f.append(minutes);
    if (stepFirst) f.session.stepIfDue();
    f.session.finish();
    ASSERT_GE(f.decoder->calls.size(), 25u) << stepFirst;
    for (const Call& call : f.decoder->calls) {
      EXPECT_LE(call.end - call.start, at(12)) << call << " " << stepFirst;
    }
    EXPECT_EQ(f.decoder->calls.back().end, at(300)) << stepFirst;
  }
}

// Once a session kept every sample it was given (120 lines of 16 MB grew it to
// 1.8 GB and aborted the process); now committed samples are dropped, so only the
// uncommitted tail stays in memory.
TEST(StreamingTranscription, LongSessionNoLongerKeepsEveryCommittedSample) {
  Fixture f({}, none, "English");
  for (int chunk = 0; chunk < 120; ++chunk) {
    f.append(Audio().loud(4.5).silent(0.5));
    f.session.stepIfDue();
    ASSERT_EQ(f.session.bufferStart(), f.session.commitIndex());
    ASSERT_LT(f.session.samples().size(), static_cast<size_t>(at(12 + 5))) << chunk;
  }
  EXPECT_EQ(f.session.sampleCount(), at(600));
  EXPECT_GT(f.session.commitIndex(), at(580));
  EXPECT_DOUBLE_EQ(f.session.audioDuration(), 600.0);
}

TEST(StreamingTranscription, SilentCommitAddsNoTextButMovesTheCommitIndex) {
  Fixture f({});
  f.append(Audio().silent(12));
  EXPECT_EQ(f.session.stepIfDue(), (Partial{"", 0}));
  EXPECT_TRUE(f.decoder->calls.empty());
  EXPECT_EQ(f.session.commitIndex(), at(6) + 7 * 320);
}

TEST(StreamingTranscription, CommitWithoutDuePartialStillReturnsCommittedText) {
  Fixture f({"draft", "Committed words."});
  // The only silent 300 ms within the search range ends right at its end, 11.4 s.
  f.append(Audio().loud(11.1).silent(0.3).loud(0.5));
  ASSERT_EQ(f.session.stepIfDue(), (Partial{"draft", 0}));

  f.append(Audio().loud(0.1));  // 12 s: commit at 11.24 s, only 0.76 s after it
  EXPECT_EQ(f.session.stepIfDue(), (Partial{"Committed words.", 15}));
  EXPECT_EQ(f.session.commitIndex(), at(11.24));
  EXPECT_EQ(f.session.lastDraftIndex(), at(11.24));
  EXPECT_EQ(f.session.tailDraft(), "");
  EXPECT_EQ(f.decoder->calls.size(), 2u);
}

TEST(StreamingTranscription, TooFewWindowsToSearchCutsAtTheTailGuard) {
  StreamingTranscription::Config config;
  config.commitSearchFrom = 11.5;  // search range [11.5 s, 11.4 s) holds no window
  Fixture f({"text"}, none, "English", config);
  f.append(Audio().loud(12));
  f.session.stepIfDue();
  EXPECT_EQ(f.session.commitIndex(), at(11.4));
  EXPECT_EQ(f.decoder->calls.front(), (Call{0, at(11.4), none, none}));
}

struct SegmentDecodeCase {
  const char* name;
  std::optional<std::string> context, latin;
  std::deque<std::string> replies;  // the first one is the partial's draft
  std::vector<Call> finishCalls;    // with start 0 and end at(2)
  Final final;
};

// The language-aware decode used by finish and by commits.
TEST(StreamingTranscription, FinishDecodesWithLanguageAndContextOnlyTogether) {
  const std::string chinese = "\xe4\xbd\xa0\xe5\xa5\xbd";  // 你好
  const int64_t n = at(2);
  const std::vector<SegmentDecodeCase> cases = {
      {"draft's script gives the language; context passed with it", "names", "English", {chinese, "x"},
       {{0, n, "names", "Chinese"}}, {"x", "Chinese"}},
      {"draft's Latin script without context", none, "English", {"hello", "hello there"},
       {{0, n, none, "English"}}, {"hello there", "English"}},
      {"no script yet: detected from the decode, no context: one decode", none, "English", {"", "good day"},
       {{0, n, none, none}}, {"good day", "English"}},
      {"no script yet, context: decoded again with context and language", "names", "English", {"", "good day"},
       {{0, n, none, none}, {0, n, "names", "English"}}, {"Good day, Ada.", "English"}},
      {"no detectable script with context: one plain decode", "names", "English", {"", "123"},
       {{0, n, none, none}}, {"123", none}},
      {"Latin text but no Latin language: one plain decode", "names", none, {"", "good day"},
       {{0, n, none, none}}, {"good day", none}},
  };
  for (const auto& c : cases) {
    std::deque<std::string> replies = c.replies;
    if (c.finishCalls.size() == 2) replies.push_back("Good day, Ada.");
    StreamingTranscription::Config config;
    config.partialStep = config.minPartial = 1.0;
    Fixture f(replies, c.context, c.latin, config);
    f.append(Audio().loud(1));
    f.session.stepIfDue();  // draft from the first reply
    f.append(Audio().loud(1));
    f.decoder->calls.clear();
    EXPECT_EQ(f.session.finish(), c.final) << c.name;
    EXPECT_EQ(f.decoder->calls, c.finishCalls) << c.name;
  }
}

TEST(StreamingTranscription, CommitUsesTheLanguageAwareDecode) {
  Fixture f({"hello", "Hello, Ada."}, "names", "English");
  f.append(Audio().loud(12));
  f.session.stepIfDue();
  const int64_t split = f.session.commitIndex();
  ASSERT_GT(split, 0);
  EXPECT_EQ(f.session.committedText(), "Hello, Ada.");
  EXPECT_EQ(f.decoder->calls[0], (Call{0, split, none, none}));
  EXPECT_EQ(f.decoder->calls[1], (Call{0, split, "names", "English"}));
  EXPECT_EQ(f.decoder->calls[2], (Call{split, at(12), none, none}));
}

TEST(StreamingTranscription, FinishDropsShortOrSilentTailsAndChangesNothing) {
  StreamingTranscription::Config config;
  config.partialStep = config.minPartial = 0.05;
  {
    Fixture f({"hi there"}, none, "English", config);
    f.append(Audio().loud(0.1));
    ASSERT_EQ(f.session.stepIfDue(), (Partial{"hi there", 0}));
    EXPECT_EQ(f.session.finish(), (Final{"", "English"}));  // the draft's language, not its text
    EXPECT_EQ(f.decoder->calls.size(), 1u);
  }
  {
    Fixture f({"hello world", "later"});
    f.append(Audio().loud(7).silent(5));
    f.session.stepIfDue();
    f.append(Audio().silent(1));
    EXPECT_EQ(f.session.finish(), (Final{"hello world", "English"}));
    EXPECT_EQ(f.decoder->calls.size(), 1u);
  }
  {
    Fixture f({"one", "one"});
    EXPECT_EQ(f.session.finish(), (Final{"", none}));
    f.append(Audio().loud(0.15));  // long enough to decode
    EXPECT_EQ(f.session.finish(), (Final{"one", "English"}));
    EXPECT_EQ(f.session.finish(), (Final{"one", "English"}));
    EXPECT_EQ(f.decoder->calls, (std::vector<Call>{{0, 2400, none, none}, {0, 2400, none, none}}));
    EXPECT_EQ(f.session.committedText(), "");
    EXPECT_EQ(f.session.commitIndex(), 0);
  }
}

struct ContextCase {
  std::optional<std::string> given;
  std::optional<std::string> kept;
};

TEST(StreamingTranscription, ContextIsTrimmedAndDroppedWhenEmpty) {
  const std::vector<ContextCase> cases = {
      {none, none},
      {"", none},
      {" \n\r\xe3\x80\x80\xc2\x85 ", none},
      {"  Ada, Tolvan \n", "Ada, Tolvan"},
      {"\tnames\t", "\tnames\t"},  // a tab is not trimmed from the context
  };
  for (const auto& c : cases) {
    Fixture f({}, c.given);
    EXPECT_EQ(f.session.context(), c.kept);
    EXPECT_EQ(f.session.latinLanguage(), "English");
  }
}

struct ConfigCase {
  const char* name;
  StreamingTranscription::Config config;
  bool commits;  // whether any audio gets committed
};

StreamingTranscription::Config with(void (*change)(StreamingTranscription::Config&)) {
  StreamingTranscription::Config config;
  change(config);
  return config;
}

TEST(StreamingTranscription, UnusableConfigNeverCrashesOrCommitsOutsideTheBuffer) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::vector<ConfigCase> cases = {
      {"commit after -inf", with([](auto& c) { c.commitAfter = c.commitSearchFrom = -inf; }), false},
      {"search from NaN", with([](auto& c) { c.commitSearchFrom = NAN; }), false},
      {"search from beyond 64 bits", with([](auto& c) { c.commitSearchFrom = 1e300; }), false},
      // The first commit cuts at the tail guard; the next search start overflows.
      {"search offset near the 64-bit limit", with([](auto& c) { c.commitSearchFrom = 9.2233720368547e18 / 16000; }),
       true},
      {"negative tail guard", with([](auto& c) { c.commitTailGuard = -1; }), false},
      {"infinite tail guard", with([](auto& c) { c.commitTailGuard = inf; }), false},
      {"tail guard longer than the audio", with([](auto& c) { c.commitTailGuard = 1e14; }), false},
      {"commit after 0", with([](auto& c) { c.commitAfter = c.commitSearchFrom = 0; }), true},
      {"sample rate 49", with([](auto& c) { c.sampleRate = 49; }), false},
      {"sample rate 0", with([](auto& c) { c.sampleRate = 0; }), false},
      {"negative sample rate", with([](auto& c) { c.sampleRate = -16000; }), false},
      {"NaN steps", with([](auto& c) { c.partialStep = c.minPartial = c.commitAfter = NAN; }), false},
      {"NaN silence level", with([](auto& c) { c.silenceRMS = NAN; }), true},
  };
  for (const auto& c : cases) {
    Fixture f({}, "names", "English", c.config);
    int64_t lastCommit = 0;
    for (int chunk = 0; chunk < 60; ++chunk) {
      f.append(Audio().loud(0.5));
      f.session.stepIfDue();
      const int64_t n = f.session.sampleCount();
      ASSERT_GE(f.session.commitIndex(), lastCommit) << c.name;
      ASSERT_LE(f.session.commitIndex(), n) << c.name;
      lastCommit = f.session.commitIndex();
    }
    f.session.finish();
    for (const Call& call : f.decoder->calls) {
      ASSERT_LT(call.start, call.end) << c.name;
      ASSERT_GE(call.start, 0) << c.name;
      ASSERT_LE(call.end, f.session.sampleCount()) << c.name;
    }
    EXPECT_EQ(f.session.commitIndex() > 0, c.commits) << c.name;
  }
}

}  // namespace
}  // namespace local_asr_core
