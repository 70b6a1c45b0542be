/*
 * Builds a speech recogniser from a checkpoint directory and drives audio through log-mel
 * features, encoder, prompt, decoder pass, token generation and text. The single-input entry
 * points reach run(), differing in the observers they attach; greedy batches call the separate
 * stage methods instead so that prefills and generation can be grouped. A streaming state passed
 * to run() carries the previous prompt, its decoder cache and its answer, and the helpers at the
 * top decide how much of that still applies. The transcription paths expect load() to have filled
 * in the decoder and tokenizer, and unload() drops the weights.
 */
#include "qwen3_asr/qwen3_asr_model.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "audio_common/errors.h"
#include "audio_common/special_tokens.h"
#include "model_common/contract.h"
#include "model_common/device_budget.h"
#include "model_common/layers.h"
#include "qwen3_asr/checkpoint_layout.h"
#include "qwen3_asr/model_identity.h"
#include "qwen3_asr/weight_loader.h"
#include "tensor/memory.h"
#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

using tensor::Array;

constexpr int64_t kSampleRate = 16000;
constexpr int64_t kGiB = int64_t{1} << 30;

// The buffer-cache ceiling of a model: a quarter of min(memory, 16 GiB) for large models,
// an eighth of min(memory, 8 GiB) for small ones.
int64_t modelCeiling(ASRModelSize size, int64_t physicalMemory) {
  // The memory cap is applied before the division. A large model gets 2 GiB on an 8 GiB machine
  // and 4 GiB from 16 GiB up; a small one gets 1 GiB from 8 GiB up.
  return size == ASRModelSize::large ? std::min(physicalMemory, 16 * kGiB) / 4
                                     : std::min(physicalMemory, 8 * kGiB) / 8;
}

// The initializer is positional, so the order here has to match the order of the fields in
// SamplingSettings.
SamplingSettings samplingOf(const Qwen3DecodingOptions& o) {
  return {o.repetitionPenalty, o.noRepeatNgramSize, o.temperature};
}

// How many leading positions of prompt `now` take the same inputs as in `before`, whose
// positions `cache` holds: equal ids, and audio rows of encoder windows not computed again
// since `before` was prefilled (the first keptAudioRows of the same audio span).
int64_t sharedPositions(const Prompt& before, const Prompt& now, int64_t keptAudioRows,
                        const KVCache& cache) {
  // A position counts only if both prompts have it and the cache holds it; an empty cache gives 0,
  // which means a full prefill.
  const int64_t limit =
      std::min({static_cast<int64_t>(before.ids.size()), static_cast<int64_t>(now.ids.size()),
                cache.empty() ? int64_t{0} : cache[0].length()});
  for (int64_t i = 0; i < limit; ++i) {
    // Placeholder ids are all alike, so comparing ids would call two audio positions equal even
    // when their encoder rows differ. Positions inside the audio span are therefore judged by row.
    // With audioStart 9, 100 rows before, 120 now and 80 rows kept, positions 0 to 8 match by id,
    // rows 0 to 79 match by row, and the result is 89.
    const int64_t row = i - now.audioStart;
    if (row >= 0 && row < now.audioTokens) {
      // The span has to start at the same index in both prompts, because otherwise row r sits at a
      // different position in the cache.
      if (before.audioStart != now.audioStart || row >= keptAudioRows || row >= before.audioTokens)
        return i;
    } else if (before.ids[size_t(i)] != now.ids[size_t(i)]) {
      return i;
    }
  }
  return limit;
}

// The draft for prompt p from the last decode's continuation: what follows p's own answer
// start in it, or, when p forces another start, the ids after its "<asr_text>".
std::vector<int32_t> draftFor(const std::vector<int32_t>& continuation, const Prompt& p) {
  // The continuation holds the earlier prompt's answer start followed by the generated ids. If it
  // was [marker, a, b] and p also starts its answer with [marker], the draft is [a, b]. If p now
  // forces a language, its longer start does not match, and the search for the marker below still
  // yields [a, b].
  const auto answer = p.ids.begin() + p.answerStart;
  const auto answerLength = static_cast<size_t>(p.ids.end() - answer);
  if (continuation.size() >= answerLength && std::equal(answer, p.ids.end(), continuation.begin()))
    return {continuation.begin() + std::ptrdiff_t(answerLength), continuation.end()};
  const auto marker =
      std::find(continuation.begin(), continuation.end(), audio_common::kAsrTextToken);
  // Also taken for an empty continuation, as on the first decode of a state: there is no draft,
  // and generation starts from the prompt alone.
  if (marker == continuation.end()) return {};
  return {marker + 1, continuation.end()};
}

// Clears the buffer cache when a transcription ends, however it ends.
struct ClearCacheAtExit {
  ~ClearCacheAtExit() { tensor::clear_cache(); }
};

}  // namespace

// Leaves textDecoder_ and tokenizer_ null for load() to fill. The default cache lease covers the
// time until load() knows the model's own ceiling.
Qwen3ASRModel::Qwen3ASRModel(const ModelShapes& shapes)
    : shapes_(shapes),
      audioEncoder_(std::make_unique<Qwen3AudioEncoder>(shapes.encoder)),
      cacheLimitLease_(model_common::CacheLimitCoordinator::shared()->acquireDefault()) {}

std::shared_ptr<Qwen3ASRModel> Qwen3ASRModel::load(
    const std::filesystem::path& directory, std::string_view modelId,
    std::optional<int64_t> cacheLimitBytes, const std::optional<std::filesystem::path>& configFile,
    const LoadStep& onStep) {
  const auto step = [&](std::string_view name) {
    if (onStep) onStep(name);
  };
  const ASRModelSize size = ASRModelSize::detect(modelId);
  ModelShapes shapes{size.audioConfig(), size.textConfig(ASRModelSize::detectBits(modelId))};
  if (configFile) shapes = readModelShapesFile(*configFile, shapes);
  // The constructor is private, which rules out std::make_shared; the lambda sits inside a member
  // and may call it.
  std::shared_ptr<Qwen3ASRModel> model = model_common::withThrowawayRandomState(
      [&] { return std::shared_ptr<Qwen3ASRModel>(new Qwen3ASRModel(shapes)); });

  step("tokenizer");
  model->tokenizer_ = std::make_unique<audio_common::Qwen3Tokenizer>();
  model->tokenizer_->load(directory / "vocab.json");
  step("weight file check");
  // The decoder object has to exist before its weights are read, since the expected checkpoint
  // layout is derived from both networks. A mismatch then surfaces before either of them is
  // loaded.
  model->textDecoder_ = std::make_unique<QuantizedTextModel>(shapes.decoder);
  checkCheckpoint(directory,
                  checkpointLayout(*model->audioEncoder_, *model->textDecoder_, tensor::float32));
  step("encoder weights");
  WeightLoader::loadWeights(*model->audioEncoder_, directory);
  step("decoder weights");
  WeightLoader::loadTextDecoderWeights(*model->textDecoder_, directory);

  // The ceiling follows the size detected from modelId even when configFile supplied other shapes.
  // A caller's limit can lower it but not raise it.
  int64_t ceiling = modelCeiling(size, model_common::DeviceBudget::totalMemory());
  if (cacheLimitBytes && *cacheLimitBytes < ceiling) ceiling = *cacheLimitBytes;
  // The new lease is acquired before the assignment destroys the constructor's default one, so the
  // model holds a lease throughout.
  model->cacheLimitLease_ = model_common::CacheLimitCoordinator::shared()->acquire(ceiling);
  return model;
}

Qwen3DecodingOptions Qwen3ASRModel::effectiveOptions(const Qwen3DecodingOptions& options,
                                                     double seconds) {
  Qwen3DecodingOptions effective = options;
  // Replaces only an n-gram size of 0, so a size chosen by the caller is kept. With the defaults,
  // audio of exactly 15.0 seconds stays at 0 and audio of 15.1 seconds gets 3.
  if (options.longInputThresholdSeconds < seconds && options.noRepeatNgramSize == 0 &&
      options.longInputNoRepeatNgramSize >= 1) {
    effective.noRepeatNgramSize = options.longInputNoRepeatNgramSize;
  }
  return effective;
}

Array Qwen3ASRModel::features(std::span<const float> audio) const {
  return featureExtractor_.extractFeatures(audio);
}

Array Qwen3ASRModel::encode(const Array& features) {
  // The encoder takes a batch, so the features gain a leading axis of one; its rows come back
  // without that axis and gain it again for the splice.
  return tensor::expand_dims((*audioEncoder_)(tensor::expand_dims(features, 0)), 0);
}

Prompt Qwen3ASRModel::prompt(int64_t audioFrames, const Qwen3DecodingOptions& options) const {
  Prompt p = buildPrompt(audioFrames, options.context, options.language, tokenizer_.get());
  const int64_t limit = shapes_.decoder.maxPositionEmbeddings;
  const auto length = static_cast<int64_t>(p.ids.size());
  // Equality is refused as well: a prompt that fills every position would leave no room for a
  // generated token. Callers can therefore count on tokensAfter() having at least one position
  // left for a prompt returned from here.
  if (length >= limit) {
    throw audio_common::AudioModelError::inferenceFailed(
        "transcribe", "the prompt needs " + std::to_string(length) +
                          " positions, more than the decoder's limit of " + std::to_string(limit) +
                          "; transcribe shorter audio");
  }
  return p;
}

Array Qwen3ASRModel::promptInputs(const Prompt& prompt, const Array& audio) const {
  const auto length = static_cast<int64_t>(prompt.ids.size());
  // Placeholders are looked up like ordinary tokens, which gives the sequence its full length;
  // their rows are then overwritten by the audio. The number of audio rows must equal the
  // placeholder count the prompt was built with.
  const Array embeddings =
      textDecoder_->embedTokens()(tensor::array(prompt.ids, {1, length}, tensor::int32));
  return spliceAudio(embeddings, audio, prompt.audioStart);
}

PrefillResult Qwen3ASRModel::prefill(const Prompt& prompt, const Array& audio) const {
  const auto length = static_cast<int64_t>(prompt.ids.size());
  // The decoder receives embeddings and no ids, since no token id could stand for a row of audio.
  auto [hidden, cache] = (*textDecoder_)(std::nullopt, promptInputs(prompt, audio));
  // The token embedding doubles as the output projection. Slicing to the last position first
  // avoids computing vocabulary-wide logits for the whole prompt when only the next token is
  // wanted.
  return {textDecoder_->embedTokens().asLinear(tensor::slice_axis(hidden, 1, length - 1, length)),
          std::move(cache)};
}

std::vector<int32_t> Qwen3ASRModel::generate(const PrefillResult& prefill,
                                             const Qwen3DecodingOptions& options,
                                             const CancellationCheck& check) const {
  const SamplingSettings settings = samplingOf(options);
  // The cache length after a prefill is the prompt length, so the prompt itself need not be passed
  // along.
  const int64_t maxTokens =
      tokensAfter(prefill.cache.empty() ? 0 : prefill.cache[0].length(), options.maxTokens);
  if (settings.neutral()) return decodeGreedy(*textDecoder_, prefill, maxTokens, check);
  return decodeSampled(*textDecoder_, prefill, maxTokens, settings, check);
}

int64_t Qwen3ASRModel::tokensAfter(int64_t promptLength, int64_t maxTokens) const {
  // With a limit of 1000 and a prompt of 700, a request for 448 tokens becomes 300.
  return std::min(maxTokens, shapes_.decoder.maxPositionEmbeddings - promptLength);
}

std::string Qwen3ASRModel::textOf(const std::vector<int32_t>& ids) const {
  // Ids 12 and 7 come out as "12 7", and no ids as an empty string.
  if (!tokenizer_) {
    std::string text;
    for (int32_t id : ids) {
      if (!text.empty()) text += ' ';
      text += std::to_string(id);
    }
    return text;
  }
  // The tokenizer decodes 64-bit ids, while generation produces 32-bit ones.
  const std::vector<int64_t> wide(ids.begin(), ids.end());
  return transcriptAfterMarker(tokenizer_->decode(wide));
}

std::string Qwen3ASRModel::run(std::span<const float> audio, int64_t sampleRate,
                               const Qwen3DecodingOptions& options, TranscriptionObserver& observer,
                               StreamingDecodeState* state, TranscriptionStage lastStage) {
  // Stops the process instead of throwing, so callers must resample beforehand.
  if (sampleRate != kSampleRate) {
    model_common::stopOnContractViolation("Qwen3ASRModel: the sample rate must be 16000, not " +
                                          std::to_string(sampleRate));
  }
  const double seconds = static_cast<double>(audio.size()) / static_cast<double>(sampleRate);
  const Qwen3DecodingOptions effective = effectiveOptions(options, seconds);
  // The clock is given lastStageTimes_, the same record the counters below are written to through
  // `times`.
  StageClock clock(lastStageTimes_, seconds);
  TranscriptionObservers observers{&clock, &observer};
  // Relies on the stages being declared in the order they run.
  const auto beyondLast = [&](TranscriptionStage stage) { return stage > lastStage; };
  // A decode without a state keeps what it computes in one of its own, used once.
  StreamingDecodeState once;
  StreamingDecodeState& kept = state ? *state : once;

  observers.stageStarting(TranscriptionStage::features);
  const Array mel = featureExtractor_.extractFeatures(audio, kept.features_);
  observers.featuresMade(mel);
  if (beyondLast(TranscriptionStage::encoder)) return "";
  observers.stageStarting(TranscriptionStage::encoder);
  // Given to both the encoder and the draft pass, so observers also hear of work starting inside a
  // stage and not only at its boundaries.
  const auto piece = [&] { observers.pieceStarting(); };
  const Array encoded =
      tensor::expand_dims((*audioEncoder_)(tensor::expand_dims(mel, 0), kept.encoder_, piece), 0);
  observers.audioEncoded(encoded);
  StageTimes& times = lastStageTimes_;
  times.chunksEncoded = kept.encoder_.chunksEncoded;
  times.chunks = static_cast<int64_t>(kept.encoder_.chunks.size());
  times.windowsEncoded = kept.encoder_.windowsEncoded;
  times.windows = static_cast<int64_t>(kept.encoder_.windows.size());
  if (beyondLast(TranscriptionStage::prompt)) return "";
  // Has to come before the prompt stage, whose later steps dereference the decoder.
  if (!textDecoder_) {
    return "[Audio encoded: " + tensor::format_shape(encoded.shape()) +
           "] - Text decoder not loaded";
  }
  if (encoded.shape(1) == 0) return "";  // no audio, nothing said
  // Placed after the early returns above, which leave the buffer cache alone. Locals declared
  // below are destroyed before this guard, so buffers that only they own are back in the cache
  // when it is cleared.
  const ClearCacheAtExit clearCache;
  observers.stageStarting(TranscriptionStage::prompt);
  const Prompt p = prompt(encoded.shape(1), effective);
  observers.promptBuilt(p);
  if (beyondLast(TranscriptionStage::prefill)) return "";

  // The prefill computes the positions after those the last prompt shares with this one,
  // with the last decode's answer as a draft in the same pass (sampling takes none).
  observers.stageStarting(TranscriptionStage::prefill);
  const auto length = static_cast<int64_t>(p.ids.size());
  // At least one position is always computed, even for an identical prompt, because the stored
  // cache carries no logits and generation needs those of the last position. For a prompt of 500
  // with 420 shared positions, 80 are computed; with all 500 shared, 1 is.
  const int64_t shared = std::min(
      sharedPositions(kept.prompt_, p, kept.encoder_.rowsUnchangedSince(kept.promptWindows_),
                      kept.promptCache_),
      length - 1);
  const SamplingSettings settings = samplingOf(effective);
  const int64_t maxTokens = tokensAfter(length, effective.maxTokens);
  // The cache is cut to the shared prefix so that the rows passed in, which begin at position
  // `shared`, continue it directly. Embeddings are built for the whole prompt and then sliced.
  const DraftPass pass = runDraftPass(
      *textDecoder_, tensor::slice_axis(promptInputs(p, encoded), 1, shared, length),
      cachePrefix(kept.promptCache_, shared),
      settings.temperature > 0.0f ? std::vector<int32_t>{} : draftFor(kept.continuation_, p),
      maxTokens, piece);
  const PrefillResult prefilled = pass.prefill();
  observers.prefilled(p, prefilled);
  times.positionsPrefilled = length - shared;
  // The state continues from this prompt even when generation stops early; the last
  // complete answer stays the draft until this one is complete. The three change together.
  {
    // The copies that may run out of memory are finished before any member of the state is
    // touched, so a failure here leaves the old prompt, cache and window versions matching each
    // other.
    Prompt prompt = p;
    KVCache cache = prefilled.cache;
    std::vector<uint64_t> windows = kept.encoder_.versions();
    kept.prompt_ = std::move(prompt);
    kept.promptCache_ = std::move(cache);
    kept.promptWindows_ = std::move(windows);
  }
  if (beyondLast(TranscriptionStage::generation)) return "";
  observers.stageStarting(TranscriptionStage::generation);
  int64_t steps = 0;
  // The callback runs as each step starts; if an observer throws from it, as on cancellation, the
  // lines below are skipped and the earlier continuation survives as the next draft.
  const DraftedGeneration generated = generateAfterDraft(*textDecoder_, pass, maxTokens, settings,
                                                         [&] { observers.stepStarting(steps++); });
  observers.idsGenerated(generated.ids);
  times.draftOffered = generated.offered;
  times.draftAccepted = generated.accepted;
  // The prompt's answer start is stored ahead of the generated ids because draftFor() compares it
  // with the answer start of the next prompt.
  kept.continuation_.assign(p.ids.begin() + p.answerStart, p.ids.end());
  kept.continuation_.insert(kept.continuation_.end(), generated.ids.begin(), generated.ids.end());
  if (beyondLast(TranscriptionStage::text)) return "";
  observers.stageStarting(TranscriptionStage::text);
  std::string text = textOf(generated.ids);
  observers.textMade(text);
  return text;
}

std::string Qwen3ASRModel::transcribe(std::span<const float> audio, int64_t sampleRate,
                                      const Qwen3DecodingOptions& options) {
  MemoryLogPoints memory(/*stageLines=*/true);
  return run(audio, sampleRate, options, memory);
}

std::string Qwen3ASRModel::transcribe(std::span<const float> audio, int64_t sampleRate,
                                      const std::optional<std::string>& language, int64_t maxTokens,
                                      const std::optional<std::string>& context) {
  Qwen3DecodingOptions options;
  options.language = language;
  options.maxTokens = maxTokens;
  options.context = context;
  MemoryLogPoints memory(/*stageLines=*/false);
  return run(audio, sampleRate, options, memory);
}

std::string Qwen3ASRModel::transcribeThrowing(std::span<const float> audio, int64_t sampleRate,
                                              const Qwen3DecodingOptions& options,
                                              const CancellationCheck& check) {
  // Cancellation is tested first, so a cancelled call on an unloaded model ends with the exception
  // from `check` and not with the "not loaded" error.
  check();
  if (!loaded_ || !tokenizer_ || !textDecoder_) {
    throw audio_common::AudioModelError::inferenceFailed("transcribe", "Model is not loaded");
  }
  return transcribeCheckingCancellation(audio, sampleRate, options, check);
}

std::string Qwen3ASRModel::transcribeCheckingCancellation(std::span<const float> audio,
                                                          int64_t sampleRate,
                                                          const Qwen3DecodingOptions& options,
                                                          const CancellationCheck& check) {
  MemoryLogPoints memory(/*stageLines=*/true);
  CancellationPoints cancellation(check);
  TranscriptionObservers both{&memory, &cancellation};
  return run(audio, sampleRate, options, both);
}

std::vector<std::string> Qwen3ASRModel::transcribeBatch(
    const std::vector<std::span<const float>>& audios, int64_t sampleRate,
    const std::optional<std::string>& language, std::optional<int64_t> maxTokens,
    const std::optional<std::string>& context, const Qwen3DecodingOptions& options) {
  std::vector<std::string> texts;
  if (audios.empty()) return texts;
  Qwen3DecodingOptions merged = options;
  if (language) merged.language = language;
  if (maxTokens) merged.maxTokens = *maxTokens;
  if (context) merged.context = context;
  // Sampling and a missing decoder are handled one input at a time through run(), which checks the
  // sample rate itself. The greedy path below bypasses run() and has to repeat that check.
  if (!samplingOf(merged).neutral() || !textDecoder_) {
    for (const auto& audio : audios) texts.push_back(transcribe(audio, sampleRate, merged));
    return texts;
  }
  if (sampleRate != kSampleRate) {
    model_common::stopOnContractViolation("Qwen3ASRModel: the sample rate must be 16000, not " +
                                          std::to_string(sampleRate));
  }
  const ClearCacheAtExit clearCache;
  std::vector<Array> encoded;
  int64_t longestPrompt = 0;
  // Every input is encoded and its prompt length checked before the first prefill, so one input
  // that is too long throws before any decoding is done.
  for (const auto& audio : audios) {
    encoded.push_back(encode(features(audio)));
    longestPrompt =
        std::max(longestPrompt, int64_t(prompt(encoded.back().shape(1), merged).ids.size()));
  }
  // One token limit serves the whole batch, set by its longest prompt. With a limit of 1000,
  // prompts of 300 and 700 and a request for 448, both inputs may generate 300 tokens.
  merged.maxTokens = tokensAfter(longestPrompt, merged.maxTokens);
  // prompt() guarantees at least one free position, so this is reached only when the requested
  // maximum is itself below 1.
  if (merged.maxTokens < 1) return std::vector<std::string>(audios.size(), textOf({}));

  const char* batchMode = std::getenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE");
  std::vector<std::vector<int32_t>> ids(audios.size());
  // Only the exact value "1" turns batching on; an unset variable or other text keeps the
  // one-by-one path. The variable is read on each call that gets this far.
  if (!batchMode || std::strcmp(batchMode, "1") != 0) {
    std::vector<PrefillResult> prefills;
    for (const Array& audio : encoded)
      prefills.push_back(prefill(prompt(audio.shape(1), merged), audio));
    ids = decodeEach(*textDecoder_, prefills, merged.maxTokens);
  } else {
    // Inputs of equal length share a batch; groups in order of first appearance.
    std::vector<std::pair<int64_t, std::vector<size_t>>> groups;
    // All inputs share the merged options, so equal frame counts mean equal prompt lengths and the
    // sequences line up without padding. Frame counts 50, 80, 50 give the groups 50 with inputs 0
    // and 2, and 80 with input 1.
    for (size_t i = 0; i < encoded.size(); ++i) {
      const int64_t frames = encoded[i].shape(1);
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const auto& g) { return g.first == frames; });
      // Inserting may move the vector's storage, so the iterator is taken from the insertion's
      // result.
      if (group == groups.end()) group = groups.insert(groups.end(), {frames, {}});
      group->second.push_back(i);
    }
    for (const auto& [frames, members] : groups) {
      std::vector<PrefillResult> prefills;
      for (size_t i : members) prefills.push_back(prefill(prompt(frames, merged), encoded[i]));
      const auto groupIds = members.size() == 1
                                ? std::vector<std::vector<int32_t>>{decodeGreedy(
                                      *textDecoder_, prefills[0], merged.maxTokens, [] {})}
                                : decodeBatched(*textDecoder_, prefills, merged.maxTokens);
      // Groups finish out of input order; the stored indices put each result back in its caller's
      // slot.
      for (size_t k = 0; k < members.size(); ++k) ids[members[k]] = groupIds[k];
    }
  }
  for (const auto& generated : ids) texts.push_back(textOf(generated));
  return texts;
}

void Qwen3ASRModel::unload() {
  // A second call does nothing. The network objects and the tokenizer stay allocated;
  // transcribeThrowing() refuses to run afterwards because loaded_ is false.
  if (!loaded_) return;
  audioEncoder_->clearParameters();
  if (textDecoder_) textDecoder_->clearParameters();
  cacheLimitLease_.reset();
  loaded_ = false;
}

int64_t Qwen3ASRModel::memoryFootprint() const {
  if (!loaded_) return 0;
  // Counts parameters only, not decoder caches or the tokenizer.
  return audioEncoder_->parameterMemoryBytes() +
         (textDecoder_ ? textDecoder_->parameterMemoryBytes() : 0);
}

}  // namespace qwen3_asr
