/*
 * Passes the events of a run to a list of observers and implements the ones that poll for
 * cancellation, time the stages and write the memory log. TranscriptionObservers calls its list
 * synchronously, so observer work delays the run. Timing pairs two events: stageStarting notes the
 * start, and the callback carrying the stage's result stores the elapsed time.
 */
#include "qwen3_asr/transcription_stages.h"

#include <chrono>

#include "qwen3_asr/memory_log.h"
#include "tensor/memory.h"

namespace qwen3_asr {

std::string_view stageName(TranscriptionStage stage) {
  switch (stage) {
    case TranscriptionStage::features:
      return "features";
    case TranscriptionStage::encoder:
      return "encoder";
    case TranscriptionStage::prompt:
      return "prompt";
    case TranscriptionStage::prefill:
      return "prefill";
    case TranscriptionStage::generation:
      return "generation";
    case TranscriptionStage::text:
      return "text";
  }
  // Reached only for a value that is none of the enumerators; with no default case, compilers can
  // warn when a new stage lacks a name.
  return "unknown";
}

// The pointers are not owned or checked for null, so the observers must outlive the run. If one
// throws, those after it miss the event.
void TranscriptionObservers::stageStarting(TranscriptionStage stage) {
  for (TranscriptionObserver* o : list_) o->stageStarting(stage);
}
void TranscriptionObservers::stepStarting(int64_t generated) {
  for (TranscriptionObserver* o : list_) o->stepStarting(generated);
}
void TranscriptionObservers::pieceStarting() {
  for (TranscriptionObserver* o : list_) o->pieceStarting();
}
void TranscriptionObservers::featuresMade(const tensor::Array& features) {
  for (TranscriptionObserver* o : list_) o->featuresMade(features);
}
void TranscriptionObservers::audioEncoded(const tensor::Array& audio) {
  for (TranscriptionObserver* o : list_) o->audioEncoded(audio);
}
void TranscriptionObservers::promptBuilt(const Prompt& prompt) {
  for (TranscriptionObserver* o : list_) o->promptBuilt(prompt);
}
void TranscriptionObservers::prefilled(const Prompt& prompt, const PrefillResult& prefill) {
  for (TranscriptionObserver* o : list_) o->prefilled(prompt, prefill);
}
void TranscriptionObservers::idsGenerated(const std::vector<int32_t>& ids) {
  for (TranscriptionObserver* o : list_) o->idsGenerated(ids);
}
void TranscriptionObservers::textMade(const std::string& text) {
  for (TranscriptionObserver* o : list_) o->textMade(text);
}

void CancellationPoints::stageStarting(TranscriptionStage stage) {
  // Generation is left out because stepStarting already polls before its first id.
  if (stage == TranscriptionStage::features || stage == TranscriptionStage::encoder ||
      stage == TranscriptionStage::prefill) {
    check_();
  }
}

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void StageClock::stageStarting(TranscriptionStage stage) {
  if (stage == TranscriptionStage::features) {
    // Clears the counts as well, so anything put into the shared struct before this event is lost.
    times_ = {};
    times_.audioSeconds = audioSeconds_;
  }
  // One start serves all stages. Prefill overwrites the prompt's start, so prompt building lands
  // in no field.
  startNanos_ = nowNanos();
}

void StageClock::stop(double& seconds) { seconds = double(nowNanos() - startNanos_) * 1e-9; }

void StageClock::prefilled(const Prompt& prompt, const PrefillResult&) {
  stop(times_.prefillSeconds);
  times_.promptPositions = static_cast<int64_t>(prompt.ids.size());
}

void StageClock::idsGenerated(const std::vector<int32_t>& ids) {
  stop(times_.generationSeconds);
  times_.generatedIds = static_cast<int64_t>(ids.size());
}

void MemoryLogPoints::stageStarting(TranscriptionStage stage) {
  if (stageLines_ && stage == TranscriptionStage::features) tensor::reset_peak_memory();
}

void MemoryLogPoints::featuresMade(const tensor::Array& features) {
  if (stageLines_) logMemory("mel", {features});
}

void MemoryLogPoints::audioEncoded(const tensor::Array& audio) {
  if (stageLines_) logMemory("encoder", {audio});
}

void MemoryLogPoints::prefilled(const Prompt& prompt, const PrefillResult& prefill) {
  // The logits plus a key and a value buffer per cache entry: 2 entries give 5 arrays.
  std::vector<tensor::Array> logged{prefill.logits};
  for (const LayerCache& entry : prefill.cache) {
    logged.push_back(entry.keyBuffer());
    logged.push_back(entry.valueBuffer());
  }
  logMemory("prefill(seq=" + std::to_string(prompt.ids.size()) + ")", logged);
}

void MemoryLogPoints::idsGenerated(const std::vector<int32_t>& ids) {
  logMemory("decode(tokens=" + std::to_string(ids.size()) + ")");
}

}  // namespace qwen3_asr
