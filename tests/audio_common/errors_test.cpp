// The error family, the records' equality and durations, the interfaces' convenience
// operations and the log channels.
#include "audio_common/errors.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

#include "audio_common/audio_log.h"
#include "audio_common/model_interfaces.h"
#include "audio_common/records.h"

namespace audio_common {
namespace {

// The table pins where the text of an underlying exception goes: in parentheses after the reason
// for modelLoadFailed, after a colon for weightLoadingFailed. One that does not derive from
// std::exception, such as the int 42, has no what() and reads as "unknown error".
TEST(AudioModelError, Descriptions) {
  const auto underlying = std::make_exception_ptr(TokenizerError::invalidFormat("Expected {token: id} dictionary"));
  const struct {
    AudioModelError error;
    const char* description;
  } cases[] = {
      {AudioModelError::modelLoadFailed("qwen3-asr-small", "no weights"),
       "Failed to load model 'qwen3-asr-small': no weights"},
      {AudioModelError::modelLoadFailed("m", "tokenizer", underlying),
       "Failed to load model 'm': tokenizer (Invalid tokenizer format: Expected {token: id} dictionary)"},
      {AudioModelError::weightLoadingFailed("/w/model.safetensors"),
       "Failed to load weights from '/w/model.safetensors'"},
      {AudioModelError::weightLoadingFailed("/w", std::make_exception_ptr(std::runtime_error("truncated"))),
       "Failed to load weights from '/w': truncated"},
      {AudioModelError::weightLoadingFailed("/w", std::make_exception_ptr(42)),
       "Failed to load weights from '/w': unknown error"},
      {AudioModelError::inferenceFailed("transcribe", "Model is not loaded"),
       "Inference failed during transcribe: Model is not loaded"},
      {AudioModelError::invalidConfiguration("small", "bits must be 4, 5 or 8"),
       "Invalid configuration for 'small': bits must be 4, 5 or 8"},
      {AudioModelError::voiceNotFound("anna", "/voices"), "Voice preset 'anna' not found at '/voices'"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.description);
  // Index 5 is the inferenceFailed row; a row inserted above it shifts the index.
  EXPECT_TRUE(std::holds_alternative<AudioModelError::InferenceFailed>(cases[5].error.value()));
}

// Catching a const reference to Error proves the inheritance and keeps the full message, since
// nothing is sliced.
TEST(AudioModelError, IsCaughtAsTheFamilyBase) {
  try {
    throw AudioModelError::inferenceFailed("transcribe", "Model is not loaded");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Inference failed during transcribe: Model is not loaded");
  }
}

TEST(StreamingRecognitionError, DescriptionAndEquality) {
  // Plain decimal even under a locale that groups digits.
  const std::locale previous = std::locale::global(std::locale::classic());
  // Setting the classic C++ locale also resets the C locale to "C", so this call has to come after
  // it.
  std::setlocale(LC_ALL, "en_US.UTF-8");
  const auto e = StreamingRecognitionError::sampleRateMismatch(16000, 1234567);
  // Both locales go back before the checks, so only the building of the error runs under the
  // changed one.
  std::setlocale(LC_ALL, "C");
  std::locale::global(previous);
  EXPECT_STREQ(e.what(), "Streaming recognizer expects 16000 Hz audio, received 1234567 Hz");
  EXPECT_STREQ(StreamingRecognitionError::sampleRateMismatch(-1, 0).what(),
               "Streaming recognizer expects -1 Hz audio, received 0 Hz");
  EXPECT_EQ(e, StreamingRecognitionError::sampleRateMismatch(16000, 1234567));
  // Each unequal pair differs in one rate only, so equality has to look at both.
  EXPECT_FALSE(e == StreamingRecognitionError::sampleRateMismatch(16000, 48000));
  EXPECT_FALSE(e == StreamingRecognitionError::sampleRateMismatch(8000, 1234567));
}

TEST(Records, Equality) {
  const StreamingRecognitionUpdate update{"hi", false, false, 1, 0.5f, "en", 0.0, 1.0, {{"hi", 0.0, 0.4}}};
  StreamingRecognitionUpdate laterEnd = update;
  // Only a field inside the nested word changes, so the comparison must descend into the words
  // vector.
  laterEnd.words[0].endTime = 0.5;
  EXPECT_EQ(update, update);
  EXPECT_NE(update, laterEnd);

  const CapturedAudioChunk chunk{{0.5f, -0.25f}, 16000, std::nullopt, 3, false};
  CapturedAudioChunk withHostTime = chunk;
  // An absent host time and a host time of 0 are different values.
  withHostTime.hostTime = 0;
  CapturedAudioChunk otherSample = chunk;
  otherSample.samples[1] = 0.25f;
  EXPECT_EQ(chunk, (CapturedAudioChunk{{0.5f, -0.25f}, 16000, std::nullopt, 3, false}));
  EXPECT_NE(chunk, withHostTime);
  EXPECT_NE(chunk, otherSample);

  EXPECT_EQ((TimedWord{"a", 1.0, 2.0}), (TimedWord{"a", 1.0, 2.0}));
  EXPECT_NE((TimedWord{"a", 1.0, 2.0}), (TimedWord{"b", 1.0, 2.0}));
}

TEST(Records, DurationsAreNotClamped) {
  EXPECT_FLOAT_EQ((SpeechSegment{1.5f, 4.0f}.duration()), 2.5f);
  // An end before the start gives a negative duration, 1.5 - 4.0 = -2.5, so callers cannot count
  // on zero or more.
  EXPECT_FLOAT_EQ((SpeechSegment{4.0f, 1.5f}.duration()), -2.5f);
  EXPECT_FLOAT_EQ((DiarizedSegment{2.0f, 1.0f, 7}.duration()), -1.0f);
}

// Returns its arguments as text (sample count, rate and language, with "-" for no language), so a
// test can read off what the base class passed to transcribe.
class FixedRecognizer : public SpeechRecognitionModel {
 public:
  int64_t inputSampleRate() const override { return 16000; }
  std::string transcribe(std::span<const float> samples, int64_t sampleRate,
                         const std::optional<std::string>& language) override {
    return std::to_string(samples.size()) + "@" + std::to_string(sampleRate) + ":" + language.value_or("-");
  }
  void warmUp() override {}
};

TEST(ModelInterfaces, TranscribeWithLanguageWrapsTheText) {
  FixedRecognizer model;
  const std::vector<float> audio(3);
  // FixedRecognizer does not override transcribeWithLanguage, so the base class version runs and
  // calls transcribe; three samples at 16000 with "de" come back as "3@16000:de".
  const TranscriptionResult r = model.transcribeWithLanguage(audio, 16000, "de");
  EXPECT_EQ(r.text, "3@16000:de");
  EXPECT_EQ(r.language, std::nullopt);  // the hint is not copied
  EXPECT_EQ(r.confidence, 0.0f);
  EXPECT_EQ(r.words, std::nullopt);
}

// Keeps each accepted chunk so a test can inspect what the base class built. The using declaration
// is needed because overriding one push hides the base class overload that takes samples, rate,
// frame index and final flag separately.
class RecordingSession : public StreamingRecognitionSession {
 public:
  using StreamingRecognitionSession::push;
  int64_t inputSampleRate() const override { return 16000; }
  std::vector<StreamingRecognitionUpdate> push(const CapturedAudioChunk& chunk) override {
    // The rate is checked before the chunk is stored, so a refused chunk leaves pushed unchanged.
    if (chunk.sampleRate != 16000) throw StreamingRecognitionError::sampleRateMismatch(16000, chunk.sampleRate);
    pushed.push_back(chunk);
    return {{"x", chunk.isFinal, false, chunk.frameIndex, 1.0f, std::nullopt, std::nullopt, std::nullopt, {}}};
  }
  std::vector<StreamingRecognitionUpdate> finish() override { return {}; }
  std::vector<CapturedAudioChunk> pushed;
};

TEST(ModelInterfaces, PushBuildsAChunkWithoutHostTime) {
  RecordingSession session;
  const auto updates = session.push({0.25f}, 16000, 9, true);
  ASSERT_EQ(session.pushed.size(), 1u);
  EXPECT_EQ(session.pushed[0], (CapturedAudioChunk{{0.25f}, 16000, std::nullopt, 9, true}));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].segmentIndex, 9);
  EXPECT_THROW(session.push({0.25f}, 8000, 0, false), StreamingRecognitionError);
}

// Produces one sample per byte of text, so the expected length follows from the input, and throws
// on empty text to exercise the error path.
class ToneGenerator : public SpeechGenerationModel {
 public:
  int64_t sampleRate() const override { return 24000; }
  std::vector<float> generate(const std::string& text, const std::optional<std::string>&) override {
    if (text.empty()) throw AudioModelError::inferenceFailed("generate", "empty text");
    return std::vector<float>(text.size(), 0.5f);
  }
  std::vector<std::string> availableVoices() const override { return {}; }
};

TEST(ModelInterfaces, GenerateStreamYieldsOneFinalChunk) {
  ToneGenerator model;
  std::vector<AudioChunk> chunks;
  model.generateStream("abc", std::nullopt, [&](const AudioChunk& c) { chunks.push_back(c); });
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].samples, std::vector<float>(3, 0.5f));
  EXPECT_EQ(chunks[0].sampleRate, 24000);
  EXPECT_EQ(chunks[0].frameIndex, 0);
  EXPECT_TRUE(chunks[0].isFinal);
  EXPECT_EQ(chunks[0].elapsedTime, std::nullopt);
  EXPECT_TRUE(chunks[0].textTokens.empty());

  chunks.clear();
  // generate throws before there is a chunk, so the callback is not called and the exception
  // reaches the caller. Clearing chunks first keeps the one from "abc" out of the check below.
  EXPECT_THROW(model.generateStream("", std::nullopt, [&](const AudioChunk& c) { chunks.push_back(c); }),
               AudioModelError);
  EXPECT_TRUE(chunks.empty());
}

TEST(AudioLog, Channels) {
  const struct {
    const LogChannel& channel;
    const char* category;
  } cases[] = {{AudioLog::modelLoading(), "ModelLoading"},
               {AudioLog::inference(), "Inference"},
               {AudioLog::download(), "Download"},
               {AudioLog::pipeline(), "Pipeline"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.channel.subsystem(), "com.halvane");
    EXPECT_EQ(c.channel.category(), c.category);
  }
  EXPECT_EQ(&AudioLog::inference(), &AudioLog::inference());  // created once

  ::testing::internal::CaptureStderr();
  // log puts the subsystem and category in brackets before the message and ends the line itself.
  AudioLog::pipeline().log("started");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[com.halvane:Pipeline] started\n");
}

}  // namespace
}  // namespace audio_common
