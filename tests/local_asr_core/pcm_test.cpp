/*
 * Checks the conversion between base64 text and 16-bit little-endian PCM in both directions.
 * Decoding is held to fixed cases, where text that is not canonical base64 gives no samples, and
 * to random bytes passed through encodeBase64, whose expected samples are computed here from the
 * same bytes. Encoding is compared with exact strings and then decoded back, so both directions
 * must agree on byte order and on the scale of 32768.
 */
#include "local_asr_core/protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace local_asr_core::LocalASRProtocol {
namespace {

struct PCMCase {
  std::string base64;
  std::vector<float> samples;
};

TEST(DecodePCM, DecodesStrictBase64Of16BitLittleEndianPCM) {
  // The first case holds the bytes 00 00 00 10: the low byte comes first, so the samples are 0 and
  // 0x1000 = 4096, and 4096 / 32768 = 0.125.
  const std::vector<PCMCase> cases = {
      {"AAAAEA==", {0.0f, 0.125f}},
      {"AAAA", {0.0f}},  // three bytes: the odd one is ignored
      {"AA==", {}},      // one byte: no sample
      {"AIA=", {-1.0f}},                    // 00 80
      {"/38=", {32767.0f / 32768.0f}},      // FF 7F
      {"AAE=", {256.0f / 32768.0f}},        // 00 01
      {"", {}},
      // Not canonical base64: no samples at all.
      {"AAAAEA=", {}},
      {"AAAAEA", {}},
      {"AA=A", {}},
      {"A===", {}},
      {"====", {}},
      {"AA==AAAA", {}},
      {"AB==", {}},  // non-zero bits before "=="
      {"AAF=", {}},  // non-zero bits before "="
      {" AAAA", {}},
      {"AA AA", {}},
      {"AAAA\n", {}},
      {"AA-_", {}},  // URL-safe alphabet
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodePCM(c.base64), c.samples) << c.base64;
  }
}

// A plain base64 encoder, written for the test.
std::string encodeBase64(const std::vector<uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t b0 = bytes[i];
    // Bytes past the end count as 0, which leaves the unused bits before the padding zero, as
    // decodePCM demands.
    const uint32_t b1 = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    const uint32_t b2 = i + 2 < bytes.size() ? bytes[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

TEST(DecodePCM, MatchesReferenceForEveryLengthModuloThreeAndFour) {
  std::mt19937 random(7);
  for (size_t byteCount : {2u, 3u, 4u, 5u, 6u, 7u, 1000u, 1001u, 1002u}) {
    std::vector<uint8_t> bytes(byteCount);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    std::vector<float> expected;
    // An odd last byte makes no sample: 7 bytes give 3.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      // Two's complement by hand: the bytes 00 80 give 32768, which becomes -32768 and then -1.0.
      const int value = bytes[i] + 256 * bytes[i + 1];
      expected.push_back(static_cast<float>(value >= 32768 ? value - 65536 : value) / 32768.0f);
    }
    EXPECT_EQ(decodePCM(encodeBase64(bytes)), expected) << byteCount;
  }
}

TEST(EncodePCM, WritesLittleEndianBase64ThatDecodesBack) {
  const std::vector<std::pair<std::vector<int16_t>, std::string>> cases = {
      {{0, 4096}, "AAAAEA=="}, {{-32768}, "AIA="}, {{32767}, "/38="}, {{}, ""},
      {{1, 2, 3}, "AQACAAMA"},
  };
  for (const auto& [samples, base64] : cases) {
    EXPECT_EQ(encodePCM(samples), base64);
    const std::vector<float> decoded = decodePCM(base64);
    ASSERT_EQ(decoded.size(), samples.size());
    // Exact comparison works because a 16-bit value divided by a power of two fits a float without
    // rounding.
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(decoded[i], samples[i] / 32768.0f);
  }
}

}  // namespace
}  // namespace local_asr_core::LocalASRProtocol
