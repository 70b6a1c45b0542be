/*
 * Searches a model identifier for size and bit-width markers and maps the result to configuration
 * presets. An identifier with no known marker still gets an answer, since each search ends in a
 * default.
 */
#include "qwen3_asr/model_identity.h"

#include <string>

#include "qwen3_asr/qwen3_asr_model.h"

namespace qwen3_asr {
namespace {

bool containsAny(std::string_view text, std::string_view a, std::string_view b) {
  return text.find(a) != std::string_view::npos || text.find(b) != std::string_view::npos;
}

// ASCII lower case: the markers are ASCII, and other bytes are left as they are.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return out;
}

}  // namespace

ASRModelSize ASRModelSize::detect(std::string_view modelId) {
  return containsAny(modelId, "1.7B", "1.7b") ? large : small;
}

int ASRModelSize::detectBits(std::string_view modelId) {
  const std::string id = asciiLower(modelId);
  // The order decides when several markers occur: an identifier with both "4bit" and "8bit" gives
  // 8.
  if (containsAny(id, "8bit", "8-bit")) return 8;
  if (containsAny(id, "5bit", "5-bit")) return 5;
  if (containsAny(id, "4bit", "4-bit")) return 4;
  // Reached only without a width marker: a name containing "1.7B" gives 8, but with "4bit" added
  // it has already returned 4.
  return detect(modelId) == large ? 8 : 4;
}

Qwen3AudioEncoderConfig ASRModelSize::audioConfig() const {
  return case_ == large ? Qwen3AudioEncoderConfig::large() : Qwen3AudioEncoderConfig::small();
}

TextDecoderConfig ASRModelSize::textConfig(int bits) const {
  TextDecoderConfig c = case_ == large ? TextDecoderConfig::large() : TextDecoderConfig::small();
  c.bits = bits == 5 || bits == 8 ? bits : 4;
  return c;
}

std::string_view ASRModelSize::defaultModelId() const {
  return case_ == large ? Qwen3ASRModel::largeModelId : Qwen3ASRModel::defaultModelId;
}

}  // namespace qwen3_asr
