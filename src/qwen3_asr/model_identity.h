// Model identities: the size class and quantization width that a model identifier
// names, and the configuration presets they select. Identifiers are parsed by plain
// substring rules; nothing else of the identifier matters. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "qwen3_asr/configuration.h"

namespace qwen3_asr {

// The two model sizes: small (0.6B) and large (1.7B). Compares and hashes by case.
class ASRModelSize {
 public:
  enum Case { small, large };

  constexpr ASRModelSize(Case c) : case_(c) {}  // NOLINT: implicit like an enum case
  constexpr operator Case() const { return case_; }

  // large when the identifier contains "1.7B" or "1.7b", otherwise small.
  static ASRModelSize detect(std::string_view modelId);

  // The quantization width the identifier names: the first of "8bit"/"8-bit",
  // "5bit"/"5-bit", "4bit"/"4-bit" found in its lower-case form gives 8, 5 or 4;
  // without a marker, 8 for a large identifier and 4 otherwise.
  static int detectBits(std::string_view modelId);

  // This size's encoder preset.
  Qwen3AudioEncoderConfig audioConfig() const;

  // This size's decoder preset with `bits` set to the given width when it is 5 or 8,
  // and to 4 for any other value; groupSize stays 64.
  TextDecoderConfig textConfig(int bits = 4) const;

  // The well-known identifier of this size's published model (Qwen3ASRModel's
  // defaultModelId or largeModelId).
  std::string_view defaultModelId() const;

 private:
  Case case_;
};

}  // namespace qwen3_asr

template <>
struct std::hash<qwen3_asr::ASRModelSize> {
  size_t operator()(qwen3_asr::ASRModelSize size) const noexcept {
    return std::hash<int>()(int(qwen3_asr::ASRModelSize::Case(size)));
  }
};
