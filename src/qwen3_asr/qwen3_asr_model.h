// Qwen3ASRModel: the loaded speech-recognition model and the entry point of the model
// library. load() builds it from a model directory and a model identifier; transcribe()
// turns 16 kHz mono samples into text: log-mel features, the audio encoder, a chat prompt
// whose audio placeholders are replaced by the encoder's rows, one prefill of the text
// decoder, greedy (or controlled) generation, and the transcript after "<asr_text>".
//
// Every transcription goes through run(), which calls the stages in order and reports
// them to observers (timing, memory log, cancellation, progress, dumps); the public
// transcribe forms are thin wrappers over it. The single stages are public too, for the
// batch entry and tests. A model is used by one thread at a time; owned by
// std::shared_ptr.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio_common/model_interfaces.h"
#include "audio_common/qwen3_tokenizer.h"
#include "model_common/cache_limit_coordinator.h"
#include "qwen3_asr/audio_encoder.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "qwen3_asr/configuration.h"
#include "qwen3_asr/prompt.h"
#include "qwen3_asr/streaming_decode_state.h"
#include "qwen3_asr/text_decoder.h"
#include "qwen3_asr/token_generation.h"
#include "qwen3_asr/transcription_stages.h"
#include "tensor/array.h"

namespace qwen3_asr {

// How a transcription decodes; every field has its default.
struct Qwen3DecodingOptions {
  int64_t maxTokens = 448;                  // generated tokens at most, end token included;
                                            // never past the decoder's position limit
  std::optional<std::string> language;      // forces the language: "language X" before <asr_text>
  std::optional<std::string> context;       // free text placed in the system turn when non-empty
  float repetitionPenalty = 1.0f;           // applied only above 1 to ids already generated
  int64_t noRepeatNgramSize = 0;            // n of the no-repeat n-gram rule; 0 disables it
  float temperature = 0.0f;                 // 0: deterministic; above: sampling
  double longInputThresholdSeconds = 15.0;  // longer audio (strictly) is long input
  int64_t longInputNoRepeatNgramSize = 3;   // n-gram rule of long input when none is set
};

class Qwen3ASRModel : public audio_common::ModelMemoryManageable {
 public:
  // The published models' identifiers; nothing falls back to them.
  static constexpr std::string_view defaultModelId = "orvane/Qwen3-ASR-0.6B-MLX-4bit";
  static constexpr std::string_view largeModelId = "orvane/Qwen3-ASR-1.7B-MLX-8bit";
  static constexpr std::string_view coreMLModelId = "orvane/Qwen3-ASR-CoreML";

  // Called as each step of load begins, with its name: "tokenizer", "weight file check",
  // "encoder weights" or "decoder weights".
  using LoadStep = std::function<void(std::string_view step)>;

  // Loads the model that modelId names (its size and bit width) from `directory`: the
  // tokenizer files, then the encoder's and the decoder's weights, then a buffer-cache
  // lease (the model's ceiling, or cacheLimitBytes when smaller). configFile, a JSON file
  // of model shapes, replaces the presets the identifier selects (test models). The
  // weight files are checked against the model's shapes first. onStep, when set, hears
  // of each step. Throws the tokenizer's, the weight loader's
  // (model_common::WeightLoadingError) or the file system's error.
  static std::shared_ptr<Qwen3ASRModel> load(
      const std::filesystem::path& directory, std::string_view modelId,
      std::optional<int64_t> cacheLimitBytes = std::nullopt,
      const std::optional<std::filesystem::path>& configFile = std::nullopt,
      const LoadStep& onStep = {});

  // The transcript of `audio`; audio too short for one encoder frame gives "" without
  // running the decoder. Without a decoder it is a diagnostic text. Throws
  // AudioModelError when the prompt reaches the decoder's position limit, and what the
  // array layer throws (std::bad_alloc when memory runs out).
  // REQUIRES: sampleRate == 16000 (the process stops otherwise).
  std::string transcribe(std::span<const float> audio, int64_t sampleRate,
                         const Qwen3DecodingOptions& options);
  // The same with the defaults but for these three, and no memory-log lines of its own.
  std::string transcribe(std::span<const float> audio, int64_t sampleRate,
                         const std::optional<std::string>& language, int64_t maxTokens = 448,
                         const std::optional<std::string>& context = std::nullopt);
  // Checks cancellation, then requires a loaded model (else AudioModelError
  // inferenceFailed "transcribe" / "Model is not loaded"), then transcribes with
  // cancellation checks.
  std::string transcribeThrowing(
      std::span<const float> audio, int64_t sampleRate, const Qwen3DecodingOptions& options,
      const CancellationCheck& check = [] {});
  // transcribe() calling `check` before the features, before the encoder, before the
  // prefill and before every generation step; its exception propagates unchanged.
  std::string transcribeCheckingCancellation(std::span<const float> audio, int64_t sampleRate,
                                             const Qwen3DecodingOptions& options,
                                             const CancellationCheck& check);
  // One transcript per input, in order; language, maxTokens and context override the
  // options when given. Greedy options prefill every input first, then generate for each
  // in turn (or batched by equal length when QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE is "1").
  std::vector<std::string> transcribeBatch(const std::vector<std::span<const float>>& audios,
                                           int64_t sampleRate,
                                           const std::optional<std::string>& language,
                                           std::optional<int64_t> maxTokens,
                                           const std::optional<std::string>& context,
                                           const Qwen3DecodingOptions& options = {});

  bool isLoaded() const override { return loaded_; }
  // Clears the parameters and releases the cache lease (only when loaded).
  void unload() override;
  // Bytes of the parameters while loaded; 0 after unload.
  int64_t memoryFootprint() const override;

  // The one run of the stages: features, encoder, prompt, prefill, generation, text, each
  // reported to `observer` as it starts and ends (transcription_stages.h), stopping after
  // `lastStage` (returning ""). The transcript, or "" for audio too short for one encoder
  // frame (nothing after the encoder runs then), or a diagnostic text without a decoder.
  // Records lastStageTimes(). Throws what an observer throws, AudioModelError when the
  // prompt reaches the decoder's position limit, and what the array layer throws.
  // REQUIRES: sampleRate == 16000 (the process stops otherwise).
  //
  // With `state`, the run is one decode of a growing tail (streaming_decode_state.h): it
  // computes only the log-mel frames, encoder chunks and windows and prompt positions whose
  // inputs changed since the state's last decode, checks the last decode's answer as a
  // draft in the prefill's pass, and leaves its own work in the state. Features and
  // encoder rows equal those of a run without a state exactly; prompt positions after a
  // kept prefix are computed in a pass of fewer rows, and draft ids in the prefill's pass,
  // which round differently from a whole prefill followed by single steps (within the
  // tolerance of a prefill against steps); the choices equal unless logits tie that closely.
  std::string run(std::span<const float> audio, int64_t sampleRate,
                  const Qwen3DecodingOptions& options, TranscriptionObserver& observer,
                  StreamingDecodeState* state = nullptr,
                  TranscriptionStage lastStage = TranscriptionStage::text);

  // ---- the stages, one at a time ----
  // Log-mel features [128, T] of 16 kHz samples.
  tensor::Array features(std::span<const float> audio) const;
  // Audio tokens [1, N, hiddenSize] of features [128, T].
  tensor::Array encode(const tensor::Array& features);
  // The prompt for N audio frames under these options. Throws AudioModelError
  // inferenceFailed when it reaches the decoder's position limit.
  Prompt prompt(int64_t audioFrames, const Qwen3DecodingOptions& options) const;
  // The prompt's embeddings [1, T, hidden] with `audio` [1, N, hidden] spliced in.
  tensor::Array promptInputs(const Prompt& prompt, const tensor::Array& audio) const;
  // The prefill of the prompt with `audio` [1, N, hidden] spliced in: the last position's
  // logits [1, 1, vocabSize] and the cache. REQUIRES: a decoder.
  PrefillResult prefill(const Prompt& prompt, const tensor::Array& audio) const;
  // Generated ids after a prefill (greedy, or sampled when a control is not neutral), at
  // most options.maxTokens and never past the decoder's position limit.
  std::vector<int32_t> generate(const PrefillResult& prefill, const Qwen3DecodingOptions& options,
                                const CancellationCheck& check) const;
  // The transcript of generated ids (their decimal ids without a tokenizer).
  std::string textOf(const std::vector<int32_t>& ids) const;
  // Options with the long-input rule applied for audio of this many seconds.
  static Qwen3DecodingOptions effectiveOptions(const Qwen3DecodingOptions& options, double seconds);

  const ModelShapes& shapes() const { return shapes_; }
  const QuantizedTextModel* textDecoder() const { return textDecoder_.get(); }

  using StageTimes = qwen3_asr::StageTimes;
  // The stage times of the last transcription that ran (all zero before the first).
  const StageTimes& lastStageTimes() const { return lastStageTimes_; }

 private:
  explicit Qwen3ASRModel(const ModelShapes& shapes);
  // How many ids may follow a prompt of this length: maxTokens, cut to what the decoder's
  // position limit leaves.
  int64_t tokensAfter(int64_t promptLength, int64_t maxTokens) const;

  ModelShapes shapes_;
  std::unique_ptr<Qwen3AudioEncoder> audioEncoder_;
  WhisperFeatureExtractor featureExtractor_;
  std::unique_ptr<QuantizedTextModel> textDecoder_;
  std::unique_ptr<audio_common::Qwen3Tokenizer> tokenizer_;
  bool loaded_ = true;
  StageTimes lastStageTimes_;
  std::unique_ptr<model_common::CacheLimitCoordinator::Lease> cacheLimitLease_;
};

}  // namespace qwen3_asr
