// Token generation after a prefill: one loop that picks each next id greedily or sampled
// (repetition penalty, no-repeat n-gram blocking and temperature), the choice of one next
// token under those controls, and two ways of decoding several prefilled inputs: one after
// the other, or stepped together as a batch. Each step runs the
// decoder on one new position per input with the previous cache and takes logits through
// the tied embedding. The loops run on the calling thread (the decoder's kernels use the
// array layer's threads) and keep no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "audio_common/special_tokens.h"
#include "qwen3_asr/kv_cache.h"
#include "qwen3_asr/text_decoder.h"
#include "tensor/array.h"

namespace qwen3_asr {

// Called before each step; cancels the generation by throwing (the exception propagates
// unchanged and the ids produced so far are dropped).
using CancellationCheck = std::function<void()>;

// The controls of the sampled loop; the defaults are neutral.
struct SamplingSettings {
  float repetitionPenalty = 1.0f;  // > 1 lowers the logits of ids already generated
  int64_t noRepeatNgramSize = 0;   // n > 0 bans ids that would repeat an n-gram
  float temperature = 0.0f;        // > 0 samples from softmax(logits / temperature)

  bool neutral() const {
    return repetitionPenalty == 1.0f && noRepeatNgramSize == 0 && temperature == 0.0f;
  }
};

// The logits of a prefill's last position and the cache after it.
struct PrefillResult {
  tensor::Array logits;  // [..., vocabSize]; only the last vocabSize values are read
  KVCache cache;
};

// Greedy ids after a prefill: each the first largest logit, at most maxTokens, ending with
// audio_common::kEndOfTurnToken when the model produces it. maxTokens < 1 gives none.
template <class Kind>
std::vector<int32_t> decodeGreedy(const TextModel<Kind>& decoder, const PrefillResult& prefill,
                                  int64_t maxTokens, const CancellationCheck& check);

// Ids chosen by chooseNextToken, with the ids generated so far as history.
template <class Kind>
std::vector<int32_t> decodeSampled(const TextModel<Kind>& decoder, const PrefillResult& prefill,
                                   int64_t maxTokens, const SamplingSettings& settings,
                                   const CancellationCheck& check);

// One decoder pass over a prompt's last rows followed by draft ids (runDraftPass).
struct DraftPass {
  tensor::Array logits;  // [1, draft + 1, vocab]: the prompt's last position, then each draft id's
  KVCache cache;         // the prompt's and the draft's positions
  int64_t promptLength = 0;    // positions of the prompt
  std::vector<int32_t> draft;  // as checked (cut)

  // The prefill of the prompt alone: its last logits [1, 1, vocab] and its positions.
  PrefillResult prefill() const;
};

// A prompt whose first positions `prefix` holds (empty: none) and whose remaining rows are
// `inputs` [1, L >= 1, hidden] (embeddings, audio spliced in), run through the decoder in
// one pass together with the `draft` ids, cut after its end of turn and to maxTokens - 1.
// beforeEachLayer, when given, is called before each decoder layer's work; what it throws
// ends the pass.
template <class Kind>
DraftPass runDraftPass(const TextModel<Kind>& decoder, const tensor::Array& inputs,
                       const KVCache& prefix, std::vector<int32_t> draft, int64_t maxTokens,
                       const CancellationCheck& beforeEachLayer = {});

// A generation that checked a draft.
struct DraftedGeneration {
  std::vector<int32_t> ids;  // what decodeGreedy or decodeSampled would have generated
  int64_t offered = 0;       // draft ids checked
  int64_t accepted = 0;      // of those, taken
};

// Generation after a draft pass: the longest prefix of the draft that the choice (greedy
// for neutral settings, else chooseNextToken; callers give no draft with a temperature)
// makes itself at each position is taken; from the first id it chooses otherwise,
// generation goes on one step at a time with the cache cut back to it. The ids are those
// of decodeGreedy / decodeSampled after a prefill of the whole prompt, up to the rounding of
// one pass of several rows against single steps. `check` runs before the first choice and
// before every later decoder step.
template <class Kind>
DraftedGeneration generateAfterDraft(const TextModel<Kind>& decoder, const DraftPass& pass,
                                     int64_t maxTokens, const SamplingSettings& settings,
                                     const CancellationCheck& check);

// The next id for `logits` (the last vocabSize values of any float array): repetition
// penalty (penalty > 1: each distinct history id's logit v becomes v / penalty if v > 0,
// else v * penalty), the no-repeat n-gram ban, then Gumbel-max perturbation at temperature
// T > 0 (independent uniforms from a generator seeded from std::random_device); returns
// the first index holding the largest value (strictly greater wins; -inf and NaN never
// win; 0 when nothing beats -inf or the logits are empty).
int32_t chooseNextToken(const tensor::Array& logits, const std::vector<int32_t>& history,
                        const SamplingSettings& settings);

// Greedy ids for several inputs decoded one after the other, each on its own cache: every
// input gets the ids decodeGreedy gives it alone.
template <class Kind>
std::vector<std::vector<int32_t>> decodeEach(const TextModel<Kind>& decoder,
                                             const std::vector<PrefillResult>& inputs,
                                             int64_t maxTokens);

// Greedy ids for inputs of equal prompt length, stepped together as one batch: each
// layer's products run once for all rows. Finished rows are still computed but their ids
// are no longer kept. Throws std::invalid_argument when the caches' lengths differ.
template <class Kind>
std::vector<std::vector<int32_t>> decodeBatched(const TextModel<Kind>& decoder,
                                                const std::vector<PrefillResult>& inputs,
                                                int64_t maxTokens);

}  // namespace qwen3_asr
