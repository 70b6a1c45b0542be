#include "qwen3_asr/token_generation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_set>

#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

using audio_common::kEndOfTurnToken;
using tensor::Array;

// The last vocabulary-wide row of logits, [1, vocab].
Array lastRow(const Array& logits) {
  const int64_t vocab = logits.shape(-1);
  return tensor::slice_axis(tensor::reshape(logits, {-1, vocab}), 0, -1,
                            std::numeric_limits<int64_t>::max());
}

// Each row's first largest value as the strict "greater than" scan from -inf finds it:
// NaN never wins, and 0 for a row with nothing above -inf. Rows of [..., vocab] logits.
std::vector<int32_t> rowMaxima(const Array& logits) {
  const Array rows =
      tensor::astype(tensor::reshape(logits, {-1, logits.shape(-1)}),
                     logits.dtype() == tensor::bfloat16 ? tensor::bfloat16 : tensor::float32);
  const std::vector<uint32_t> indices = tensor::nanargmax(rows).to_vector<uint32_t>();
  return {indices.begin(), indices.end()};
}

// One decoder step on ids (one per batch row): the step's logits [B, vocab] and cache.
template <class Kind>
PrefillResult step(const TextModel<Kind>& decoder, const std::vector<int32_t>& ids,
                   const KVCache& cache) {
  const Array embedded =
      decoder.embeddings(tensor::array(ids, {static_cast<int64_t>(ids.size()), 1}, tensor::int32));
  auto [hidden, next] = decoder(std::nullopt, embedded, std::nullopt, cache);
  const Array logits = decoder.embedTokens().asLinear(hidden);
  return {tensor::reshape(logits, {static_cast<int64_t>(ids.size()), -1}), std::move(next)};
}

// Whether ids, chosen so far, are complete: maxTokens of them, or ending with the end of
// turn.
bool finished(const std::vector<int32_t>& ids, int64_t maxTokens) {
  return static_cast<int64_t>(ids.size()) >= maxTokens ||
         (!ids.empty() && ids.back() == kEndOfTurnToken);
}

// Goes on from `out` (ids chosen so far, the last not yet in `cache`) one decoder step at a
// time, each next id choose(logits, ids so far), until finished. `check` runs before every
// decoder step.
template <class Kind, class Choice>
void continueChoosing(const TextModel<Kind>& decoder, KVCache cache, int64_t maxTokens,
                      const Choice& choose, const CancellationCheck& check,
                      std::vector<int32_t>& out) {
  while (!finished(out, maxTokens)) {
    check();
    PrefillResult next = step(decoder, {out.back()}, cache);
    out.push_back(choose(next.logits, out));
    cache = std::move(next.cache);
  }
}

// The ids after a prefill, each choose(logits, ids so far) for the logits of the position
// before it: at most maxTokens, ending with the end of turn when it is chosen; none when
// maxTokens < 1. `check` runs before the first choice and before every decoder step.
template <class Kind, class Choice>
std::vector<int32_t> decodeChoosing(const TextModel<Kind>& decoder, const PrefillResult& prefill,
                                    int64_t maxTokens, const Choice& choose,
                                    const CancellationCheck& check) {
  std::vector<int32_t> out;
  if (maxTokens < 1) return out;
  check();
  out.push_back(choose(prefill.logits, out));
  continueChoosing(decoder, prefill.cache, maxTokens, choose, check, out);
  return out;
}

// Greedy: the first largest logit.
int32_t firstMaximum(const Array& logits, const std::vector<int32_t>&) {
  return rowMaxima(lastRow(logits))[0];
}

float gumbelNoise(std::mt19937_64& rng) {
  // u in [1e-6, 1] with 24-bit resolution; r = 2^24 gives exactly 1 (and +inf noise).
  std::uniform_int_distribution<uint32_t> r(0, 1u << 24);
  const float u = 1e-6f + 0.999999f * static_cast<float>(r(rng)) * 5.9604645e-8f;
  return -std::log(-std::log(u));
}

}  // namespace

int32_t chooseNextToken(const Array& logits, const std::vector<int32_t>& history,
                        const SamplingSettings& settings) {
  if (logits.size() == 0) return 0;
  const int64_t n = settings.noRepeatNgramSize;
  const auto count = static_cast<int64_t>(history.size());
  const bool banNgrams = n > 0 && count >= n;
  // The plain greedy choice reads the logits as they are.
  if (settings.repetitionPenalty <= 1.0f && !banNgrams && settings.temperature <= 0.0f) {
    return rowMaxima(lastRow(logits))[0];
  }
  std::vector<float> v = tensor::astype(lastRow(logits), tensor::float32).to_vector<float>();
  const auto vocab = static_cast<int64_t>(v.size());
  const auto inVocabulary = [&](int32_t id) { return id >= 0 && id < vocab; };
  if (settings.repetitionPenalty > 1.0f) {
    for (int32_t id : std::unordered_set<int32_t>(history.begin(), history.end())) {
      if (!inVocabulary(id)) continue;
      float& x = v[static_cast<size_t>(id)];
      x = x > 0 ? x / settings.repetitionPenalty : x * settings.repetitionPenalty;
    }
  }
  if (banNgrams) {
    // Ban every id that followed an earlier occurrence of the last n - 1 ids.
    for (int64_t s = 0; s + n <= count; ++s) {
      bool same = true;
      for (int64_t i = 0; i < n - 1 && same; ++i)
        same = history[s + i] == history[count - n + 1 + i];
      if (same && inVocabulary(history[s + n - 1]))
        v[static_cast<size_t>(history[s + n - 1])] = -INFINITY;
    }
  }
  if (settings.temperature > 0.0f) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (float& x : v) x = x / settings.temperature + gumbelNoise(rng);
  }
  return rowMaxima(tensor::array(v, {vocab}))[0];
}

template <class Kind>
std::vector<int32_t> decodeGreedy(const TextModel<Kind>& decoder, const PrefillResult& prefill,
                                  int64_t maxTokens, const CancellationCheck& check) {
  return decodeChoosing(decoder, prefill, maxTokens, firstMaximum, check);
}

PrefillResult DraftPass::prefill() const {
  return {tensor::slice_axis(logits, 1, 0, 1), cachePrefix(cache, promptLength)};
}

template <class Kind>
DraftPass runDraftPass(const TextModel<Kind>& decoder, const Array& inputs, const KVCache& prefix,
                       std::vector<int32_t> draft, int64_t maxTokens,
                       const CancellationCheck& beforeEachLayer) {
  // A draft longer than what may still be generated, or past its end of turn, is cut.
  const auto end = std::find(draft.begin(), draft.end(), kEndOfTurnToken);
  if (end != draft.end()) draft.erase(end + 1, draft.end());
  draft.resize(std::min(draft.size(), static_cast<size_t>(std::max<int64_t>(0, maxTokens - 1))));
  const auto offered = static_cast<int64_t>(draft.size());
  const int64_t promptRows = inputs.shape(1);

  Array rows = inputs;
  if (offered > 0) {
    const Array drafted = decoder.embeddings(tensor::array(draft, {1, offered}, tensor::int32));
    rows = tensor::concatenate({inputs, tensor::astype(drafted, inputs.dtype())}, 1);
  }
  auto [hidden, cache] =
      decoder(std::nullopt, rows, std::nullopt,
              prefix.empty() ? std::nullopt : std::optional<KVCache>(prefix), beforeEachLayer);
  // Logits of the prompt's last position and of every draft position.
  const Array logits = decoder.embedTokens().asLinear(
      tensor::slice_axis(hidden, 1, promptRows - 1, promptRows + offered));
  return {logits, std::move(cache), (prefix.empty() ? 0 : prefix[0].length()) + promptRows,
          std::move(draft)};
}

template <class Kind>
DraftedGeneration generateAfterDraft(const TextModel<Kind>& decoder, const DraftPass& pass,
                                     int64_t maxTokens, const SamplingSettings& settings,
                                     const CancellationCheck& check) {
  DraftedGeneration out{{}, static_cast<int64_t>(pass.draft.size()), 0};
  if (maxTokens < 1) return out;
  // With neutral settings chooseNextToken is the greedy choice.
  const auto choose = [&](const Array& logits, const std::vector<int32_t>& history) {
    return chooseNextToken(logits, history, settings);
  };
  check();
  // Draft ids are taken while the choice agrees with them; the first id it makes itself
  // ends the draft.
  for (int64_t j = 0;; ++j) {
    out.ids.push_back(choose(tensor::slice_axis(pass.logits, 1, j, j + 1), out.ids));
    if (j == out.offered || out.ids.back() != pass.draft[size_t(j)]) break;
    ++out.accepted;
    if (finished(out.ids, maxTokens)) return out;
  }
  continueChoosing(decoder, cachePrefix(pass.cache, pass.promptLength + out.accepted), maxTokens,
                   choose, check, out.ids);
  return out;
}

template <class Kind>
std::vector<int32_t> decodeSampled(const TextModel<Kind>& decoder, const PrefillResult& prefill,
                                   int64_t maxTokens, const SamplingSettings& settings,
                                   const CancellationCheck& check) {
  const auto sampled = [&](const Array& logits, const std::vector<int32_t>& history) {
    return chooseNextToken(logits, history, settings);
  };
  return decodeChoosing(decoder, prefill, maxTokens, sampled, check);
}

template <class Kind>
std::vector<std::vector<int32_t>> decodeEach(const TextModel<Kind>& decoder,
                                             const std::vector<PrefillResult>& inputs,
                                             int64_t maxTokens) {
  std::vector<std::vector<int32_t>> out;
  for (const PrefillResult& input : inputs) {
    out.push_back(decodeGreedy(decoder, input, maxTokens, [] {}));
  }
  return out;
}

template <class Kind>
std::vector<std::vector<int32_t>> decodeBatched(const TextModel<Kind>& decoder,
                                                const std::vector<PrefillResult>& inputs,
                                                int64_t maxTokens) {
  std::vector<std::vector<int32_t>> out(inputs.size());
  if (maxTokens < 1 || inputs.empty()) return out;
  std::vector<int32_t> current;
  for (const PrefillResult& input : inputs) {
    current.push_back(rowMaxima(lastRow(input.logits))[0]);
  }
  KVCache cache;
  for (size_t layer = 0; layer < inputs[0].cache.size(); ++layer) {
    std::vector<LayerCache> entries;
    for (const PrefillResult& input : inputs) entries.push_back(input.cache[layer]);
    cache.push_back(LayerCache::concatenateBatch(entries));
  }
  std::vector<bool> finished(inputs.size(), false);
  for (int64_t produced = 0;;) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (finished[i]) continue;
      out[i].push_back(current[i]);
      finished[i] = current[i] == kEndOfTurnToken;
    }
    if (++produced == maxTokens ||
        std::find(finished.begin(), finished.end(), false) == finished.end()) {
      return out;
    }
    PrefillResult next = step(decoder, current, cache);
    current = rowMaxima(next.logits);
    cache = std::move(next.cache);
  }
}

#define TOLVAN_GENERATION_FOR(Kind)                                                                \
  template std::vector<int32_t> decodeGreedy(const TextModel<Kind>&, const PrefillResult&,         \
                                             int64_t, const CancellationCheck&);                   \
  template std::vector<int32_t> decodeSampled(const TextModel<Kind>&, const PrefillResult&,        \
                                              int64_t, const SamplingSettings&,                    \
                                              const CancellationCheck&);                           \
  template std::vector<std::vector<int32_t>> decodeEach(                                           \
      const TextModel<Kind>&, const std::vector<PrefillResult>&, int64_t);                         \
  template std::vector<std::vector<int32_t>> decodeBatched(                                        \
      const TextModel<Kind>&, const std::vector<PrefillResult>&, int64_t);                         \
  template DraftPass runDraftPass(const TextModel<Kind>&, const tensor::Array&, const KVCache&,    \
                                  std::vector<int32_t>, int64_t, const CancellationCheck&);        \
  template DraftedGeneration generateAfterDraft(const TextModel<Kind>&, const DraftPass&, int64_t, \
                                                const SamplingSettings&,                           \
                                                const CancellationCheck&);
TOLVAN_GENERATION_FOR(QuantizedLayerKind)
TOLVAN_GENERATION_FOR(FloatLayerKind)
#undef TOLVAN_GENERATION_FOR

}  // namespace qwen3_asr
