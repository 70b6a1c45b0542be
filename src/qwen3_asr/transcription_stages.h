// The stages of one transcription and the observers that watch them. A transcription runs
// features -> encoder -> prompt -> prefill -> generation -> text, always in this order and
// always through Qwen3ASRModel::run; whatever else wants to know about a run (stage times,
// the memory log, cancellation, progress lines, stage dumps) is an observer of it, so no
// caller repeats the sequence.
//
// Observers are called on the thread that runs the transcription, in the order they were
// given; an exception thrown by one ends the run and propagates unchanged (that is how
// cancellation works).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qwen3_asr/prompt.h"
#include "qwen3_asr/token_generation.h"
#include "tensor/array.h"

namespace qwen3_asr {

enum class TranscriptionStage { features, encoder, prompt, prefill, generation, text };

// "features", "encoder", "prompt", "prefill", "generation" or "text".
std::string_view stageName(TranscriptionStage stage);

// Hears of a run as it goes; every method does nothing unless overridden.
class TranscriptionObserver {
 public:
  virtual ~TranscriptionObserver() = default;

  // Before `stage` starts.
  virtual void stageStarting(TranscriptionStage stage) {}
  // Before each id is chosen during generation: `generated` ids so far (0 before the first,
  // which comes from the prefill's logits; each later one costs a decoder step).
  virtual void stepStarting(int64_t generated) {}
  // Before each piece of work inside the encoder (a chunk's convolutions, a window's
  // layers) and the prefill (a decoder layer).
  virtual void pieceStarting() {}

  // After each stage, with what it made: log-mel features [128, T]; audio tokens
  // [1, N, hiddenSize]; the prompt; its prefill; the generated ids; the transcript.
  virtual void featuresMade(const tensor::Array& features) {}
  virtual void audioEncoded(const tensor::Array& audio) {}
  virtual void promptBuilt(const Prompt& prompt) {}
  virtual void prefilled(const Prompt& prompt, const PrefillResult& prefill) {}
  virtual void idsGenerated(const std::vector<int32_t>& ids) {}
  virtual void textMade(const std::string& text) {}
};

// The observers of one run, called in list order.
class TranscriptionObservers final : public TranscriptionObserver {
 public:
  TranscriptionObservers(std::initializer_list<TranscriptionObserver*> observers)
      : list_(observers) {}
  explicit TranscriptionObservers(std::vector<TranscriptionObserver*> observers)
      : list_(std::move(observers)) {}

  void stageStarting(TranscriptionStage stage) override;
  void stepStarting(int64_t generated) override;
  void pieceStarting() override;
  void featuresMade(const tensor::Array& features) override;
  void audioEncoded(const tensor::Array& audio) override;
  void promptBuilt(const Prompt& prompt) override;
  void prefilled(const Prompt& prompt, const PrefillResult& prefill) override;
  void idsGenerated(const std::vector<int32_t>& ids) override;
  void textMade(const std::string& text) override;

 private:
  std::vector<TranscriptionObserver*> list_;
};

// Calls `check` where a cancellable transcription polls for cancellation: before the
// features, before the encoder, before the prefill and before every generation step; with
// `withinStages` also before each piece of work inside the encoder and the prefill.
class CancellationPoints final : public TranscriptionObserver {
 public:
  explicit CancellationPoints(CancellationCheck check, bool withinStages = false)
      : check_(std::move(check)), withinStages_(withinStages) {}
  void stageStarting(TranscriptionStage stage) override;
  void stepStarting(int64_t) override { check_(); }
  void pieceStarting() override {
    if (withinStages_) check_();
  }

 private:
  CancellationCheck check_;
  bool withinStages_;
};

// Where the time of a run went, in seconds (stages not reached stay 0); building the prompt
// and the observers after this one are not counted.
struct StageTimes {
  double audioSeconds = 0, featuresSeconds = 0, encoderSeconds = 0, prefillSeconds = 0,
         generationSeconds = 0;
  int64_t promptPositions = 0, generatedIds = 0;
  // What the run computed of what it used (the rest was kept from an earlier decode).
  int64_t chunksEncoded = 0, chunks = 0, windowsEncoded = 0, windows = 0;
  int64_t positionsPrefilled = 0;  // of promptPositions
  int64_t draftOffered = 0, draftAccepted = 0;
};

// Measures the stages of a run into `times` (reset at the features stage).
class StageClock final : public TranscriptionObserver {
 public:
  StageClock(StageTimes& times, double audioSeconds) : times_(times), audioSeconds_(audioSeconds) {}
  void stageStarting(TranscriptionStage stage) override;
  void featuresMade(const tensor::Array&) override { stop(times_.featuresSeconds); }
  void audioEncoded(const tensor::Array&) override { stop(times_.encoderSeconds); }
  void prefilled(const Prompt& prompt, const PrefillResult&) override;
  void idsGenerated(const std::vector<int32_t>& ids) override;

 private:
  void stop(double& seconds);
  StageTimes& times_;
  double audioSeconds_;
  int64_t startNanos_ = 0;
};

// The memory log's lines of a run (see memory_log.h): "prefill(seq=T)" and
// "decode(tokens=n)", and with `stageLines` also "mel" and "encoder" (after resetting the
// peak counter at the start).
class MemoryLogPoints final : public TranscriptionObserver {
 public:
  explicit MemoryLogPoints(bool stageLines) : stageLines_(stageLines) {}
  void stageStarting(TranscriptionStage stage) override;
  void featuresMade(const tensor::Array& features) override;
  void audioEncoded(const tensor::Array& audio) override;
  void prefilled(const Prompt& prompt, const PrefillResult& prefill) override;
  void idsGenerated(const std::vector<int32_t>& ids) override;

 private:
  bool stageLines_;
};

}  // namespace qwen3_asr
