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
  const Array rows = tensor::astype(tensor::reshape(logits, {-1, logits.shape(-1)}),
                                    logits.dtype() == tensor::bfloat16 ? tensor::bfloat16
                                                                       : tensor::float32);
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
  KVCache cache = prefill.cache;
  while (static_cast<int64_t>(out.size()) < maxTokens && out.back() != kEndOfTurnToken) {
    check();
    PrefillResult next = step(decoder, {out.back()}, cache);
    out.push_back(choose(next.logits, out));
    cache = std::move(next.cache);
  }
  return out;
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
  const auto firstMaximum = [](const Array& logits, const std::vector<int32_t>&) {
    return rowMaxima(lastRow(logits))[0];
  };
  return decodeChoosing(decoder, prefill, maxTokens, firstMaximum, check);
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

#define TOLVAN_GENERATION_FOR(Kind)                                                         \
  template std::vector<int32_t> decodeGreedy(const TextModel<Kind>&, const PrefillResult&,  \
                                             int64_t, const CancellationCheck&);            \
  template std::vector<int32_t> decodeSampled(const TextModel<Kind>&, const PrefillResult&, \
                                              int64_t, const SamplingSettings&,             \
                                              const CancellationCheck&);                    \
  template std::vector<std::vector<int32_t>> decodeEach(                                    \
      const TextModel<Kind>&, const std::vector<PrefillResult>&, int64_t);                  \
  template std::vector<std::vector<int32_t>> decodeBatched(                                 \
      const TextModel<Kind>&, const std::vector<PrefillResult>&, int64_t);
TOLVAN_GENERATION_FOR(QuantizedLayerKind)
TOLVAN_GENERATION_FOR(FloatLayerKind)
#undef TOLVAN_GENERATION_FOR

}  // namespace qwen3_asr
