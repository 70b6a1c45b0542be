/*
 * Assembles the token sequence for a transcription request, swaps audio embeddings into the
 * positions reserved for them, and extracts the transcript from the decoded text. buildPrompt()
 * records where the audio placeholders begin, which is the offset spliceAudio() needs.
 */
#include "qwen3_asr/prompt.h"

#include <cstdio>
#include <string_view>

#include "tensor/ops.h"

namespace qwen3_asr {

namespace {

// At most maxBytes of text, cut at a UTF-8 character boundary.
std::string_view leadingBytes(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. For the bytes 61 C3 A9 and a limit of 2, the cut moves back to 1 and keeps only the
  // first character.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// The first maxTokens tokens of text (of its first kMaxContextBytes bytes); says on
// standard error when `what` was cut.
std::vector<int64_t> boundedTokens(const audio_common::TokenizerProtocol& tokenizer,
                                   std::string_view text, int64_t maxTokens, const char* what) {
  // Cutting bytes first bounds the work of the tokenizer, however long the text is.
  const std::string_view kept = leadingBytes(text, kMaxContextBytes);
  std::vector<int64_t> ids = tokenizer.encode(kept);
  if (static_cast<int64_t>(ids.size()) > maxTokens || kept.size() < text.size()) {
    if (static_cast<int64_t>(ids.size()) > maxTokens) ids.resize(static_cast<size_t>(maxTokens));
    std::fprintf(stderr, "warning: %s cut to its first %zu tokens\n", what, ids.size());
  }
  return ids;
}

}  // namespace

Prompt buildPrompt(int64_t audioTokens, const std::optional<std::string>& context,
                   const std::optional<std::string>& language,
                   const audio_common::TokenizerProtocol* tokenizer) {
  using T = Qwen3ASRTokens;
  Prompt p;
  const auto add = [&](std::initializer_list<int32_t> ids) {
    p.ids.insert(p.ids.end(), ids.begin(), ids.end());
  };
  const auto addText = [&](std::string_view text, int64_t maxTokens, const char* what) {
    for (int64_t id : boundedTokens(*tokenizer, text, maxTokens, what))
      p.ids.push_back(static_cast<int32_t>(id));
  };
  add({T::imStartTokenId, T::systemTokenId, T::newlineTokenId});
  // Without a context or a tokenizer the system turn is still emitted, with an empty body.
  if (context && !context->empty() && tokenizer) addText(*context, kMaxContextTokens, "context");
  add({T::imEndTokenId, T::newlineTokenId});
  add({T::imStartTokenId, T::userTokenId, T::newlineTokenId, T::audioStartTokenId});
  // Taken just before the placeholders go in. Without context it is 3 + 2 + 4 = 9, and with 100
  // audio tokens answerStart becomes 9 + 100 + 3 + 3 = 115.
  p.audioStart = static_cast<int64_t>(p.ids.size());
  p.audioTokens = audioTokens;
  p.ids.insert(p.ids.end(), static_cast<size_t>(audioTokens), T::audioTokenId);
  add({T::audioEndTokenId, T::imEndTokenId, T::newlineTokenId});
  add({T::imStartTokenId, T::assistantTokenId, T::newlineTokenId});
  p.answerStart = static_cast<int64_t>(p.ids.size());
  // The language text comes after answerStart, so it counts as part of the answer, as does the
  // marker token that follows in either case.
  if (language && tokenizer) {
    addText("language " + *language, kMaxLanguageTokens + 1, "language");  // + "language"
  }
  add({T::asrTextTokenId});
  return p;
}

// Replaces as many positions as the audio has frames, so the total length is unchanged: with 115
// positions, start 9 and 100 frames, the pieces are 9, 100 and 6. The audio is converted to the
// embeddings' dtype before joining.
tensor::Array spliceAudio(const tensor::Array& embeddings, const tensor::Array& audio,
                          int64_t audioStart) {
  const int64_t total = embeddings.shape(1), frames = audio.shape(1);
  return tensor::concatenate(
      {tensor::slice_axis(embeddings, 1, 0, audioStart), tensor::astype(audio, embeddings.dtype()),
       tensor::slice_axis(embeddings, 1, audioStart + frames, total)},
      1);
}

// Text without the marker is returned untouched, outer spaces included. Otherwise what follows the
// first marker is trimmed of spaces and tabs, but not of line feeds: "language English<asr_text>
// hi " gives "hi".
std::string transcriptAfterMarker(const std::string& decoded) {
  static const std::string kMarker = "<asr_text>";
  const size_t at = decoded.find(kMarker);
  if (at == std::string::npos) return decoded;
  const std::string rest = decoded.substr(at + kMarker.size());
  const size_t first = rest.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return rest.substr(first, rest.find_last_not_of(" \t") - first + 1);
}

}  // namespace qwen3_asr
