#include "audio_common/byte_mapping.h"

#include <string>

namespace audio_common {
namespace {

// Every mapped character is below U+0144, so the inverse table is a flat array.
constexpr char32_t kDecoderSize = 0x144;

struct ByteTables {
  std::array<char32_t, 256> encoder{};
  std::array<std::string, 256> encoderUtf8;
  std::array<int16_t, kDecoderSize> decoder{};  // -1: no byte

  ByteTables() {
    auto keepsCodePoint = [](int b) {
      return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    };
    decoder.fill(-1);
    char32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const char32_t c = keepsCodePoint(b) ? static_cast<char32_t>(b) : next++;
      encoder[b] = c;
      decoder[c] = static_cast<int16_t>(b);
      // Every c is below U+0800: one or two UTF-8 bytes.
      if (c < 0x80) {
        encoderUtf8[b] = std::string(1, static_cast<char>(c));
      } else {
        encoderUtf8[b] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      }
    }
  }
};

const ByteTables& tables() {
  static const ByteTables t;  // initialised once, thread-safe
  return t;
}

}  // namespace

const std::array<char32_t, 256>& byteEncoder() { return tables().encoder; }

std::string_view byteEncoderUtf8(uint8_t byte) { return tables().encoderUtf8[byte]; }

std::optional<uint8_t> byteDecoder(char32_t c) {
  if (c >= kDecoderSize) return std::nullopt;
  const int16_t b = tables().decoder[c];
  if (b < 0) return std::nullopt;
  return static_cast<uint8_t>(b);
}

}  // namespace audio_common
