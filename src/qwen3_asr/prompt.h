// The chat-style prompt of a transcription and the cutting of its output: the special
// token ids, the prompt around N audio placeholders, the splice of the encoder's rows in
// place of the placeholders' embeddings, and the transcript after the "<asr_text>"
// marker. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio_common/model_interfaces.h"
#include "audio_common/special_tokens.h"
#include "tensor/array.h"

namespace qwen3_asr {

// The prompt's names for the token ids it is built from (audio_common/special_tokens.h).
struct Qwen3ASRTokens {
  static constexpr int32_t imStartTokenId = audio_common::kTurnStartToken;
  static constexpr int32_t imEndTokenId = audio_common::kEndOfTurnToken;
  static constexpr int32_t eosTokenId = audio_common::kEndOfTurnToken;  // ends generation
  static constexpr int32_t padTokenId = audio_common::kEndOfTextToken;
  static constexpr int32_t audioStartTokenId = audio_common::kAudioStartToken;
  static constexpr int32_t audioEndTokenId = audio_common::kAudioEndToken;
  static constexpr int32_t audioTokenId = audio_common::kAudioPadToken;
  static constexpr int32_t asrTextTokenId = audio_common::kAsrTextToken;
  static constexpr int32_t timestampTokenId = audio_common::kTimestampToken;
  static constexpr int32_t newlineTokenId = audio_common::kNewlineToken;
  static constexpr int32_t systemTokenId = audio_common::kSystemToken;
  static constexpr int32_t userTokenId = audio_common::kUserToken;
  static constexpr int32_t assistantTokenId = audio_common::kAssistantToken;
};

// A prompt: its ids, with `audioTokens` placeholders from index `audioStart` on; from
// `answerStart` on, what it puts in the model's mouth ("language X" when forced, then
// "<asr_text>").
struct Prompt {
  std::vector<int32_t> ids;
  int64_t audioStart = 0;
  int64_t audioTokens = 0;
  int64_t answerStart = 0;  // the first id after the assistant turn's header
};

// The most tokens of context a prompt holds: a longer context keeps its first
// kMaxContextTokens tokens (a line on standard error says so). Dictation contexts (names,
// terms, the text before the cursor) need far fewer; the bound keeps the prefill of one
// decode, and so the final's delay, within seconds however much text a host sends.
inline constexpr int64_t kMaxContextTokens = 1024;
// Text beyond this many bytes of a context is not even tokenized: the first
// kMaxContextTokens tokens of any real text lie well within it.
inline constexpr size_t kMaxContextBytes = size_t{64} << 10;
// The most tokens of a forced language's name (names are one to three tokens).
inline constexpr int64_t kMaxLanguageTokens = 16;

// The prompt for `audioTokens` audio frames: the system turn (with context's tokens when
// context is present and non-empty), the user turn holding the audio placeholders, the
// assistant turn, "language " + language's tokens when language is present (even empty),
// then "<asr_text>". Context and language are cut to the bounds above. Without a
// tokenizer, context and language add nothing.
Prompt buildPrompt(int64_t audioTokens, const std::optional<std::string>& context,
                   const std::optional<std::string>& language,
                   const audio_common::TokenizerProtocol* tokenizer);

// The prompt's embeddings [1, T, hidden] with rows [audioStart, audioStart + N) replaced by
// audio [1, N, hidden] (cast to the embeddings' dtype).
tensor::Array spliceAudio(const tensor::Array& embeddings, const tensor::Array& audio,
                          int64_t audioStart);

// The transcript in decoded model output: what follows the first "<asr_text>" without its
// leading and trailing spaces and tabs, or the text unchanged when there is no marker.
std::string transcriptAfterMarker(const std::string& decoded);

}  // namespace qwen3_asr
