// Builders of RIFF/WAVE files for tests: well-formed ones and deliberately damaged ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace qwen3_asr::wav_fixture {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void putChunk(Bytes& b, const char* id, const Bytes& body) {
  b.insert(b.end(), id, id + 4);
  put32(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (body.size() % 2) b.push_back(0);
}

struct Format {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
};

inline Bytes fmtBody(const Format& f) {
  Bytes b;
  put16(b, f.tag);
  put16(b, f.channels);
  put32(b, f.rate);
  put32(b, f.rate * f.channels * f.bits / 8);
  put16(b, uint16_t(f.channels * f.bits / 8));
  put16(b, f.bits);
  return b;
}

inline Bytes pcmBody(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) put16(b, uint16_t(s));
  return b;
}

// A RIFF/WAVE file of the given chunks (ids and bodies), with a correct RIFF size.
inline Bytes riff(const std::vector<std::pair<const char*, Bytes>>& chunks) {
  Bytes body = {'W', 'A', 'V', 'E'};
  for (const auto& [id, chunk] : chunks) putChunk(body, id, chunk);
  Bytes file = {'R', 'I', 'F', 'F'};
  put32(file, uint32_t(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// A 16-bit PCM file of `samples` (interleaved when channels > 1).
inline Bytes pcmWav(const std::vector<int16_t>& samples, uint32_t rate = 16000,
                    uint16_t channels = 1) {
  return riff({{"fmt ", fmtBody({1, channels, rate, 16})}, {"data", pcmBody(samples)}});
}

// The header of a 16 kHz mono 16-bit PCM file whose 'data' chunk, last in the file,
// declares `dataBytes` bytes (at most 2^32 - 37, which the RIFF size can hold).
inline Bytes pcmHeader(uint32_t dataBytes) {
  Bytes body = {'W', 'A', 'V', 'E'};
  putChunk(body, "fmt ", fmtBody({}));
  body.insert(body.end(), {'d', 'a', 't', 'a'});
  put32(body, dataBytes);
  Bytes file = {'R', 'I', 'F', 'F'};
  put32(file, uint32_t(body.size() + dataBytes));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// Writes pcmHeader(dataBytes) to `path` and extends the file with a hole of that many
// zero bytes, which takes no room on disk: silence of any length up to 18 hours.
inline void writeSparsePcmWav(const std::filesystem::path& path, uint32_t dataBytes) {
  const Bytes header = pcmHeader(dataBytes);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
  std::filesystem::resize_file(path, header.size() + dataBytes);
}

}  // namespace qwen3_asr::wav_fixture
