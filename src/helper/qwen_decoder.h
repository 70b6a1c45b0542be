// QwenDecoder: the sessions' SegmentDecoder over the loaded Qwen3ASRModel, with the
// decoding options the helper uses for every call, and the recogniser start-up that loads
// the model named by the helper's options. Used from the main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "helper/helper_main.h"
#include "helper/options.h"
#include "local_asr_core/streaming_transcription.h"
#include "qwen3_asr/qwen3_asr_model.h"

namespace helper {

class QwenDecoder : public local_asr_core::SegmentDecoder {
 public:
  explicit QwenDecoder(std::shared_ptr<qwen3_asr::Qwen3ASRModel> model);

  // The model's transcript of the range's samples (told 16000 Hz, whatever the session's
  // rate), up to 448 tokens, greedy (3-gram blocking beyond 15 s), with the context and
  // language given, trimmed of whitespace and newlines at both ends.
  std::string decode(local_asr_core::SampleRange range, const std::optional<std::string>& context,
                     const std::optional<std::string>& language) override;

  // The options of every call.
  static qwen3_asr::Qwen3DecodingOptions options(const std::optional<std::string>& context,
                                                 const std::optional<std::string>& language);

  const std::shared_ptr<qwen3_asr::Qwen3ASRModel> model;
};

// The timing log's line for one decode: "decode: S s of audio: features F ms, encoder E
// ms, prefill P ms (N positions), K ids in G ms".
std::string timingLine(const qwen3_asr::Qwen3ASRModel::StageTimes& times);

// Loads the model of the options' --model-dir, --model-id, --cache-mb and (for tests)
// --config. Throws what Qwen3ASRModel::load throws.
Recogniser loadQwenRecogniser(const HelperOptions& options);

}  // namespace helper
