// What the decodes of one growing tail of audio keep for each other. A dictation session
// decodes the same uncommitted tail again and again as audio arrives (the same first
// sample, a later end; a commit decodes it once shorter), and consecutive decodes share
// almost everything: the log-mel frames of audio already heard, the encoder's chunks and
// windows that audio fills, the decoder cache of the prompt up to the first position whose
// input changed, and the ids the last decode generated, which the next decode checks as a
// draft in the pass of its prefill. Qwen3ASRModel::run keeps and uses a state; each reuse
// gives what decoding from scratch gives (see run's contract).
//
// A state belongs to one tail of one stream and holds memory bounded by that tail. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "qwen3_asr/audio_encoder.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "qwen3_asr/kv_cache.h"
#include "qwen3_asr/prompt.h"

namespace qwen3_asr {

class Qwen3ASRModel;

class StreamingDecodeState {
 public:
  // A state for a new tail. `continuation`, when known, is what the model is expected to
  // say after a prompt without a forced language (its "language X<asr_text>" and the
  // text's ids): the first decode checks it as its draft.
  explicit StreamingDecodeState(std::vector<int32_t> continuation = {})
      : continuation_(std::move(continuation)) {}

  // The last complete decode's continuation: its prompt's ids from the answer start, then
  // the ids it generated.
  const std::vector<int32_t>& continuation() const { return continuation_; }

  // The draft for the tail that follows a commit: what `longer` (a decode of the whole tail)
  // said after the text `committed` (the decode of the committed part) took, behind
  // `longer`'s own "language X<asr_text>", ending with the end of turn; empty when the
  // committed text is not where `longer`'s text begins.
  static std::vector<int32_t> remainderAfterCommit(const std::vector<int32_t>& longer,
                                                   const std::vector<int32_t>& committed);

 private:
  friend class Qwen3ASRModel;

  LogMelCache features_;
  EncoderCache encoder_;
  // The prompt of the last decode that finished its prefill, the cache of its positions,
  // and the versions of the encoder windows its audio rows came from: a decode stopped
  // before its prefill leaves all three, and the next decode reuses the rows of the
  // windows not computed since.
  Prompt prompt_;
  KVCache promptCache_;
  std::vector<uint64_t> promptWindows_;
  std::vector<int32_t> continuation_;
};

}  // namespace qwen3_asr
