// The byte-to-character table of byte-level BPE: every byte value is shown as one
// printable character, so that any UTF-8 text becomes a string of vocabulary
// characters. Bytes 0x21-0x7E, 0xA1-0xAC and 0xAE-0xFF map to the character with the
// same code point; the other 68 bytes, in increasing order, map to U+0100, U+0101, ...
// (space 0x20 -> U+0120, newline 0x0A -> U+010A). The tables are built once per
// process on first use (thread-safe) and never change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace audio_common {

// The character of each byte.
const std::array<char32_t, 256>& byteEncoder();

// The UTF-8 form of byteEncoder()[byte].
std::string_view byteEncoderUtf8(uint8_t byte);

// The byte shown by `c`, or nullopt when `c` shows no byte.
std::optional<uint8_t> byteDecoder(char32_t c);

}  // namespace audio_common
