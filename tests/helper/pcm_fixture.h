// Audio payloads for tests: base64 of 16-bit PCM, as a host would send it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace helper_test {

// base64 of `samples` samples of the constant 0x1000 (0.125: clearly not silence).
inline std::string pcmBase64(size_t samples) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const size_t bytes = samples * 2;
  auto byteAt = [](size_t i) -> uint32_t { return i % 2 ? 0x10 : 0x00; };
  std::string out;
  out.reserve((bytes + 2) / 3 * 4);
  for (size_t i = 0; i < bytes; i += 3) {
    const size_t n = bytes - i < 3 ? bytes - i : 3;
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? byteAt(i + k) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace helper_test
