/*
 * Converts between bytes and base64 text, moving 6-bit digits through a small bit buffer when
 * decoding and whole 3-byte groups when encoding. Decoding uses a table built at compile time from
 * the same alphabet that encoding indexes.
 */
#include "local_asr_core/base64.h"

#include <algorithm>
#include <array>

namespace local_asr_core {
namespace {

constexpr int8_t notInAlphabet = -1;

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(notInAlphabet);
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> decodeTable = makeDecodeTable();

}  // namespace

std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Text that is not empty has at least 4 characters here, so looking at the second last is in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t digits = text.size() - padding;

  std::vector<uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int bitCount = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int8_t value = decodeTable[static_cast<uint8_t>(text[i])];
    if (value == notInAlphabet) return std::nullopt;  // also a "=" before the end
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    // "TWE=" gives 18 bits: two bytes, "Ma", and two zero bits left over. "TWF=" leaves 01 and is
    // refused below.
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> bitCount));
      bits &= (1u << bitCount) - 1;
    }
  }
  // The bits left over before the padding must be zero.
  if (bits != 0) return std::nullopt;
  return bytes;
}

std::string encodeBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? uint8_t(bytes[i + k]) : 0u);
    // n input bytes need n + 1 digits; the rest is padding. One byte "M" becomes "TQ==".
    for (size_t k = 0; k < 4; ++k) text += k <= n ? alphabet[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

}  // namespace local_asr_core
