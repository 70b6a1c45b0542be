// Interfaces of speech models. Models are stateful objects shared through
// std::shared_ptr; each interface is an abstract class with a virtual destructor.
// Implementations say themselves whether they are thread-safe. Failures are thrown
// as audio_common::Error values (see errors.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_common/records.h"

namespace audio_common {

// A model whose weights can be released and whose memory use can be asked.
class ModelMemoryManageable {
 public:
  virtual ~ModelMemoryManageable() = default;
  virtual bool isLoaded() const = 0;
  // Releases the weights; isLoaded() is false afterwards.
  virtual void unload() = 0;
  // Bytes held by the model.
  virtual int64_t memoryFootprint() const = 0;
};

// Text to token ids and back.
class TokenizerProtocol {
 public:
  virtual ~TokenizerProtocol() = default;
  // The text of `tokens`; never fails.
  virtual std::string decode(std::span<const int64_t> tokens) const = 0;
  // The token ids of UTF-8 `text`; never fails.
  virtual std::vector<int64_t> encode(std::string_view text) const = 0;
};

// Whole-utterance speech recognition.
class SpeechRecognitionModel {
 public:
  virtual ~SpeechRecognitionModel() = default;
  // The sample rate the model works at, in Hz.
  virtual int64_t inputSampleRate() const = 0;
  // The text spoken in `samples`; `language` is a hint, absent for detection.
  virtual std::string transcribe(std::span<const float> samples, int64_t sampleRate,
                                 const std::optional<std::string>& language) = 0;
  // Runs the model once on silence so that the first real call is not slowed down.
  virtual void warmUp() = 0;

  // transcribe() wrapped in a TranscriptionResult with no language, confidence 0 and
  // no words; `language` is passed on, not copied into the result.
  TranscriptionResult transcribeWithLanguage(std::span<const float> audio, int64_t sampleRate,
                                             const std::optional<std::string>& language);
};

// One running stream of a streaming recogniser.
class StreamingRecognitionSession {
 public:
  virtual ~StreamingRecognitionSession() = default;
  // The sample rate the session takes, in Hz.
  virtual int64_t inputSampleRate() const = 0;
  // Feeds one chunk; returns the updates it produced. Throws
  // StreamingRecognitionError when the chunk's rate is not inputSampleRate().
  virtual std::vector<StreamingRecognitionUpdate> push(const CapturedAudioChunk& chunk) = 0;
  // Ends the stream and returns the last updates.
  virtual std::vector<StreamingRecognitionUpdate> finish() = 0;

  // push() of a chunk built from the arguments, without host time. (Implementations
  // that override push(chunk) add `using StreamingRecognitionSession::push;`.)
  std::vector<StreamingRecognitionUpdate> push(std::vector<float> samples, int64_t sampleRate,
                                               int64_t frameIndex, bool isFinal);
};

class StreamingRecognitionModel {
 public:
  virtual ~StreamingRecognitionModel() = default;
  // Starts a session; `language` is a hint, absent for detection.
  virtual std::shared_ptr<StreamingRecognitionSession> makeSession(
      const std::optional<std::string>& language) = 0;
};

// Text to speech.
class SpeechGenerationModel {
 public:
  virtual ~SpeechGenerationModel() = default;
  // The rate of the generated samples, in Hz.
  virtual int64_t sampleRate() const = 0;
  // The samples of `text` spoken; blocks until done, throws on failure.
  virtual std::vector<float> generate(const std::string& text,
                                      const std::optional<std::string>& language) = 0;
  // The names of the voices the model can speak with.
  virtual std::vector<std::string> availableVoices() const = 0;

  // Calls generate() and hands its samples to `onChunk` as one final chunk (frame 0,
  // no elapsed time, no text tokens) at the sampleRate() read before generating.
  // A failure of generate() propagates and `onChunk` is not called.
  void generateStream(const std::string& text, const std::optional<std::string>& language,
                      const std::function<void(const AudioChunk&)>& onChunk);
};

// Word timings of a known text in audio.
class ForcedAlignmentModel {
 public:
  virtual ~ForcedAlignmentModel() = default;
  virtual std::vector<AlignedWord> align(std::span<const float> samples, int64_t sampleRate,
                                         const std::string& text,
                                         const std::optional<std::string>& language) = 0;
};

// Spoken input to spoken answer.
class SpeechToSpeechModel {
 public:
  virtual ~SpeechToSpeechModel() = default;
  // The rate of input and output samples, in Hz.
  virtual int64_t sampleRate() const = 0;
  // The spoken answer to `samples`.
  virtual std::vector<float> respond(std::span<const float> samples) = 0;
  // Forgets the conversation so far.
  virtual void reset() = 0;
};

// Speech regions of a whole recording.
class VoiceActivityDetectionModel {
 public:
  virtual ~VoiceActivityDetectionModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual std::vector<SpeechSegment> detectSpeech(std::span<const float> samples) = 0;
};

// Chunk-by-chunk speech probability.
class StreamingVADProvider {
 public:
  virtual ~StreamingVADProvider() = default;
  virtual int64_t inputSampleRate() const = 0;
  // Samples per chunk processChunk() takes.
  virtual int64_t chunkSize() const = 0;
  // The probability, in [0, 1], that the chunk holds speech.
  virtual float processChunk(std::span<const float> chunk) = 0;
  // Forgets the stream so far.
  virtual void reset() = 0;
};

// Whether a speaker has finished their turn.
class TurnCompletionProvider {
 public:
  virtual ~TurnCompletionProvider() = default;
  // The probability, in [0, 1], that `transcript` is a finished turn.
  virtual float turnCompletionProbability(const std::string& transcript) = 0;
};

class SpeakerEmbeddingModel {
 public:
  virtual ~SpeakerEmbeddingModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual int64_t embeddingDimension() const = 0;
  // A voice print of embeddingDimension() values.
  virtual std::vector<float> embed(std::span<const float> samples) = 0;
};

// Noise removal.
class SpeechEnhancementModel {
 public:
  virtual ~SpeechEnhancementModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual std::vector<float> enhance(std::span<const float> samples) = 0;
};

// Who spoke when.
class SpeakerDiarizationModel {
 public:
  virtual ~SpeakerDiarizationModel() = default;
  virtual int64_t inputSampleRate() const = 0;
  virtual std::vector<DiarizedSegment> diarize(std::span<const float> samples) = 0;
};

// Diarisation that can also find one known speaker.
class SpeakerExtractionCapable : public SpeakerDiarizationModel {
 public:
  // The regions where the speaker with `speakerEmbedding` talks.
  virtual std::vector<SpeechSegment> extractSpeaker(std::span<const float> samples,
                                                    std::span<const float> speakerEmbedding) = 0;
};

}  // namespace audio_common
