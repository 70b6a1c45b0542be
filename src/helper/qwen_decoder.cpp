#include "helper/qwen_decoder.h"

#include <cmath>
#include <cstdio>

#include "helper/output.h"
#include "tensor/memory.h"
#include "unicode_text/trimming.h"

namespace helper {

std::string timingLine(const qwen3_asr::Qwen3ASRModel::StageTimes& t) {
  const auto ms = [](double seconds) { return std::to_string(std::lround(seconds * 1e3)); };
  char audio[32];
  std::snprintf(audio, sizeof audio, "%.2f", t.audioSeconds);
  return std::string("decode: ") + audio + " s of audio: features " + ms(t.featuresSeconds) +
         " ms, encoder " + ms(t.encoderSeconds) + " ms, prefill " + ms(t.prefillSeconds) +
         " ms (" + std::to_string(t.promptPositions) + " positions), " +
         std::to_string(t.generatedIds) + " ids in " + ms(t.generationSeconds) + " ms";
}

QwenDecoder::QwenDecoder(std::shared_ptr<qwen3_asr::Qwen3ASRModel> model)
    : model(std::move(model)) {}

qwen3_asr::Qwen3DecodingOptions QwenDecoder::options(const std::optional<std::string>& context,
                                                     const std::optional<std::string>& language) {
  qwen3_asr::Qwen3DecodingOptions o;  // the defaults: 448 tokens, greedy, 3-grams beyond 15 s
  o.context = context;
  o.language = language;
  return o;
}

std::string QwenDecoder::decode(local_asr_core::SampleRange range,
                                const std::optional<std::string>& context,
                                const std::optional<std::string>& language) {
  const std::string text = model->transcribe(range.samples, 16000, options(context, language));
  if (timingLogEnabled()) log(timingLine(model->lastStageTimes()));
  return std::string(unicode_text::trimmed(text, unicode_text::isWhitespaceOrNewline));
}

Recogniser loadQwenRecogniser(const HelperOptions& options) {
  auto model = qwen3_asr::Qwen3ASRModel::load(options.modelDir, options.modelId,
                                              options.cacheLimitBytes, options.configFile);
  return {std::make_shared<QwenDecoder>(std::move(model)), [] { tensor::clear_cache(); }};
}

}  // namespace helper
