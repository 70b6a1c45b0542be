/*
 * Transcribes ranges of a session's audio through a shared model and carries work over from one
 * decode to the next. `decode` picks the tail by the range's first sample, hands that tail's state
 * to the model, then records how far the decode reached and what the longest one said. When the
 * first sample changes, `tailAt` replaces the tail and may turn the old one's longest result into
 * a draft. That relies on the commit's shorter decode coming last, before any decode from the new
 * start.
 */
#include "helper/qwen_decoder.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helper/output.h"
#include "tensor/memory.h"
#include "unicode_text/trimming.h"

namespace helper {

std::string timingLine(const qwen3_asr::Qwen3ASRModel::StageTimes& t) {
  // Rounds to whole milliseconds, so 0.0126 s is shown as 13.
  const auto ms = [](double seconds) { return std::to_string(std::lround(seconds * 1e3)); };
  const auto of = [](int64_t part, int64_t whole) {
    return std::to_string(part) + " of " + std::to_string(whole);
  };
  char audio[32];
  std::snprintf(audio, sizeof audio, "%.2f", t.audioSeconds);
  return std::string("decode: ") + audio + " s of audio: features " + ms(t.featuresSeconds) +
         " ms, encoder " + ms(t.encoderSeconds) + " ms (" + of(t.chunksEncoded, t.chunks) +
         " chunks, " + of(t.windowsEncoded, t.windows) + " windows), prefill " +
         ms(t.prefillSeconds) + " ms (" + of(t.positionsPrefilled, t.promptPositions) +
         " positions), " + std::to_string(t.generatedIds) + " ids in " + ms(t.generationSeconds) +
         " ms (" + of(t.draftAccepted, t.draftOffered) + " draft ids taken)";
}

QwenDecoder::QwenDecoder(std::shared_ptr<qwen3_asr::Qwen3ASRModel> model, bool reuse,
                         StaleCheck stale)
    : model(std::move(model)), reuse_(reuse), stale_(std::move(stale)) {}

qwen3_asr::Qwen3DecodingOptions QwenDecoder::options(const std::optional<std::string>& context,
                                                     const std::optional<std::string>& language) {
  qwen3_asr::Qwen3DecodingOptions o;  // the defaults: 448 tokens, greedy, 3-grams beyond 15 s
  o.context = context;
  o.language = language;
  return o;
}

QwenDecoder::Tail& QwenDecoder::tailAt(int64_t start) {
  if (tail_ && tail_->start == start) return *tail_;
  // A tail after a commit: the commit decoded the old tail shorter, last.
  std::vector<int32_t> draft;
  // For example, a tail from 0 is decoded to 48000 and then, for a commit, to 32000: what the
  // longer decode said beyond the shorter one becomes the draft for the tail at 32000. If the last
  // decode was also the longest, nothing lies beyond it and the draft stays empty. This must run
  // before the reset, since it reads the old state.
  if (tail_ && tail_->lastEnd < tail_->longestEnd) {
    draft = qwen3_asr::StreamingDecodeState::remainderAfterCommit(tail_->longest,
                                                                  tail_->state.continuation());
  }
  tail_.reset();  // the old state's memory goes before the new one's comes
  tail_.emplace(Tail{start, qwen3_asr::StreamingDecodeState(std::move(draft)), 0, 0, {}});
  return *tail_;
}

std::string QwenDecoder::decode(local_asr_core::SampleRange range,
                                const std::optional<std::string>& context,
                                const std::optional<std::string>& language) {
  Tail* tail = reuse_ ? &tailAt(range.start) : nullptr;
  qwen3_asr::MemoryLogPoints memory(/*stageLines=*/true);
  // Calling an empty std::function throws, so a function that does nothing takes the place of a
  // check that was not given.
  qwen3_asr::CancellationPoints stopPoints(stale_ ? stale_ : StaleCheck([] {}),
                                           /*withinStages=*/true);
  qwen3_asr::TranscriptionObservers observers{&memory, &stopPoints};
  const std::string text = model->run(range.samples, 16000, options(context, language), observers,
                                      tail ? &tail->state : nullptr);
  // Reached only when the run did not throw, so a stopped decode leaves these records describing
  // the last one that completed.
  if (tail) {
    tail->lastEnd = range.end;
    // An equal end counts too, so repeating the longest range replaces its ids with the newer
    // ones.
    if (range.end >= tail->longestEnd) {
      tail->longestEnd = range.end;
      tail->longest = tail->state.continuation();
    }
  }
  if (timingLogEnabled()) log(timingLine(model->lastStageTimes()));
  return std::string(unicode_text::trimmed(text, unicode_text::isWhitespaceOrNewline));
}

// An unset variable arrives as null and means reuse, as does any text other than exactly "1".
bool reuseRequested(const char* noReuseValue) {
  return !(noReuseValue && std::strcmp(noReuseValue, "1") == 0);
}

Recogniser loadQwenRecogniser(const HelperOptions& options) {
  std::shared_ptr<qwen3_asr::Qwen3ASRModel> model = qwen3_asr::Qwen3ASRModel::load(
      options.modelDir, options.modelId, options.cacheLimitBytes, options.configFile);
  const bool reuse = reuseRequested(std::getenv("TOLVAN_LOCAL_ASR_NO_REUSE"));
  // The captured shared pointer lets all sessions' decoders use one loaded model and keeps it
  // alive as long as the recogniser or a decoder holds it.
  return {[model, reuse](StaleCheck stale) {
            return std::make_shared<QwenDecoder>(model, reuse, std::move(stale));
          },
          [] { tensor::clear_cache(); }};
}

}  // namespace helper
