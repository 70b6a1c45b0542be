// Plain value records shared by speech-model code: audio chunks, words, segments and
// recognition results. All are aggregates built with every field in declaration order,
// e.g. TimedWord{"hello", 0.5, 0.9}. Times are in seconds, sample rates in Hz.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio_common {

// A piece of generated or streamed audio.
struct AudioChunk {
  std::vector<float> samples;
  int64_t sampleRate;
  int64_t frameIndex;
  bool isFinal;
  std::optional<double> elapsedTime;
  std::vector<int32_t> textTokens;
};

// A piece of captured audio. Equal when every field is equal (samples element by
// element; an absent hostTime equals only an absent one).
struct CapturedAudioChunk {
  std::vector<float> samples;
  int64_t sampleRate;
  std::optional<uint64_t> hostTime;
  int64_t frameIndex;
  bool isFinal;

  bool operator==(const CapturedAudioChunk&) const = default;
};

struct AlignedWord {
  std::string text;
  float startTime;
  float endTime;
};

struct WordConfidence {
  std::string word;
  float confidence;
  std::optional<double> startTime;
  std::optional<double> endTime;
};

// Equal when every field is equal.
struct TimedWord {
  std::string text;
  double startTime;
  double endTime;

  bool operator==(const TimedWord&) const = default;
};

struct TranscriptionResult {
  std::string text;
  std::optional<std::string> language;
  float confidence;
  std::optional<std::vector<WordConfidence>> words;
};

// Equal when every field is equal, words compared in order.
struct StreamingRecognitionUpdate {
  std::string text;
  bool isFinal;
  bool endOfUtterance;
  int64_t segmentIndex;
  float confidence;
  std::optional<std::string> language;
  std::optional<double> startTime;
  std::optional<double> endTime;
  std::vector<TimedWord> words;

  bool operator==(const StreamingRecognitionUpdate&) const = default;
};

struct SpeechSegment {
  float startTime;
  float endTime;

  // endTime - startTime; negative when the segment ends before it starts.
  float duration() const { return endTime - startTime; }
};

struct DiarizedSegment {
  float startTime;
  float endTime;
  int64_t speakerId;

  // endTime - startTime; negative when the segment ends before it starts.
  float duration() const { return endTime - startTime; }
};

struct ModelMemoryStats {
  int64_t weightMemory;  // bytes
  int64_t activeMemory;  // bytes
};

}  // namespace audio_common
