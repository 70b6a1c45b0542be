#include "qwen3_asr/streaming_decode_state.h"

#include <algorithm>

#include "audio_common/special_tokens.h"

namespace qwen3_asr {
namespace {

using audio_common::kAsrTextToken;
using audio_common::kEndOfTurnToken;

// The text ids of a continuation: after its first "<asr_text>", without a final end of
// turn; `header` gets what comes before them, "<asr_text>" included. Nothing without one.
bool splitText(const std::vector<int32_t>& continuation, std::vector<int32_t>& header,
               std::vector<int32_t>& text) {
  const auto marker = std::find(continuation.begin(), continuation.end(), kAsrTextToken);
  if (marker == continuation.end()) return false;
  header.assign(continuation.begin(), marker + 1);
  text.assign(marker + 1, continuation.end());
  if (!text.empty() && text.back() == kEndOfTurnToken) text.pop_back();
  return true;
}

}  // namespace

std::vector<int32_t> StreamingDecodeState::remainderAfterCommit(
    const std::vector<int32_t>& longer, const std::vector<int32_t>& committed) {
  std::vector<int32_t> header, text, committedHeader, committedText;
  if (!splitText(longer, header, text) || !splitText(committed, committedHeader, committedText) ||
      committedText.size() > text.size() ||
      !std::equal(committedText.begin(), committedText.end(), text.begin())) {
    return {};
  }
  header.insert(header.end(), text.begin() + std::ptrdiff_t(committedText.size()), text.end());
  header.push_back(kEndOfTurnToken);
  return header;
}

}  // namespace qwen3_asr
