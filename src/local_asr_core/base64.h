// Base64 encoding and strict decoding (RFC 4648 standard alphabet with "=" padding).
// Internal to this library. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace local_asr_core {

// The bytes encoded by `text`, or nothing when it is not canonical base64:
// its length must be a multiple of 4, every character must come from the
// alphabet, "=" may appear only as the last one or two characters, and the
// unused bits before the padding must be zero (as every encoder writes them).
// No whitespace or line breaks are accepted.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

// The canonical base64 text of `bytes`, with "=" padding.
std::string encodeBase64(std::string_view bytes);

}  // namespace local_asr_core
