/*
 * Convenience methods that adapt their arguments or results and leave the work to the virtual
 * methods an implementation supplies.
 */
#include "audio_common/model_interfaces.h"

#include <utility>

namespace audio_common {

TranscriptionResult SpeechRecognitionModel::transcribeWithLanguage(
    std::span<const float> audio, int64_t sampleRate, const std::optional<std::string>& language) {
  return TranscriptionResult{transcribe(audio, sampleRate, language), std::nullopt, 0.0f, std::nullopt};
}

std::vector<StreamingRecognitionUpdate> StreamingRecognitionSession::push(std::vector<float> samples,
                                                                          int64_t sampleRate,
                                                                          int64_t frameIndex,
                                                                          bool isFinal) {
  // Overload resolution picks the virtual push() here, since the argument is a chunk. The chunk is
  // a temporary that ends with this call, so an implementation must not keep a reference to it.
  return push(CapturedAudioChunk{std::move(samples), sampleRate, std::nullopt, frameIndex, isFinal});
}

void SpeechGenerationModel::generateStream(const std::string& text,
                                           const std::optional<std::string>& language,
                                           const std::function<void(const AudioChunk&)>& onChunk) {
  const int64_t rate = sampleRate();
  // Empty output still yields one final chunk. The callback must not keep a reference to the
  // chunk, which is destroyed once it returns.
  onChunk(AudioChunk{generate(text, language), rate, 0, true, std::nullopt, {}});
}

}  // namespace audio_common
