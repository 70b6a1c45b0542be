// The ids of the Qwen3 vocabulary's special tokens and of the plain text tokens the
// transcription prompt is built from, declared once for the tokenizer, the prompt, the
// generation loops and the test weights.
//
// Two tokens end text and are easily confused: kEndOfTurnToken ("<|im_end|>") closes a chat
// turn and is the token after which generation stops; kEndOfTextToken ("<|endoftext|>")
// ends a document in the vocabulary and serves as its padding, and the model does not
// produce it to end a transcript.
#pragma once

#include <cstdint>

namespace audio_common {

inline constexpr int32_t kEndOfTurnToken = 151645;   // "<|im_end|>"; ends generation
inline constexpr int32_t kEndOfTextToken = 151643;   // "<|endoftext|>"; document end, padding
inline constexpr int32_t kTurnStartToken = 151644;   // "<|im_start|>"
inline constexpr int32_t kAudioStartToken = 151669;  // "<|audio_start|>"
inline constexpr int32_t kAudioEndToken = 151670;    // "<|audio_end|>"
inline constexpr int32_t kAudioPadToken = 151676;    // "<|audio_pad|>", one per audio frame
inline constexpr int32_t kAsrTextToken = 151704;     // "<asr_text>", before the transcript
inline constexpr int32_t kTimestampToken = 151705;   // a word-alignment slot

// Plain text tokens of the prompt.
inline constexpr int32_t kNewlineToken = 198;      // "\n"
inline constexpr int32_t kSystemToken = 8948;      // "system"
inline constexpr int32_t kUserToken = 872;         // "user"
inline constexpr int32_t kAssistantToken = 77091;  // "assistant"

}  // namespace audio_common
