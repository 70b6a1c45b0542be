/*
 * Turns a WAV file into float samples. The file is read whole into memory, then a Parser walks its
 * chunks in order, remembers that an acceptable format chunk was seen, and decodes the first data
 * chunk, ignoring whatever follows it. Malformed or unsupported input ends in a WavFileError
 * carrying the file's name.
 */
#include "qwen3_asr/wav_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace qwen3_asr {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Assembles little-endian values byte by byte, so neither host byte order nor alignment matters:
// 0x80 0x3E gives 0x3E80 = 16000. The caller must have checked that the bytes exist.
uint16_t u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) { return uint32_t(u16(p)) | uint32_t(u16(p + 2)) << 16; }

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t bitsPerSample = 0;
};

// "44100 Hz, 2 channels, 16-bit integer PCM": what a format header describes.
std::string describe(const Format& f) {
  std::string kind = f.tag == kFormatPcm     ? "integer PCM"
                     : f.tag == kFormatFloat ? "floating-point"
                                             : "WAV format ";
  if (f.tag != kFormatPcm && f.tag != kFormatFloat) kind += std::to_string(f.tag);
  return std::to_string(f.sampleRate) + " Hz, " + std::to_string(f.channels) +
         (f.channels == 1 ? " channel, " : " channels, ") + std::to_string(f.bitsPerSample) +
         "-bit " + kind;
}

// Holds only a view of the bytes and a reference to the name, so both must outlive it.
class Parser {
 public:
  Parser(std::span<const uint8_t> bytes, const std::string& name) : bytes_(bytes), name_(name) {}

  std::vector<float> samples() {
    if (bytes_.size() < 12 || std::memcmp(bytes_.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes_.data() + 8, "WAVE", 4) != 0)
      fail("is not a RIFF/WAVE file");
    // The stored size leaves out the first 8 bytes: 32036 means a file of 32044. The sum is 64-bit
    // so that a size near 2^32 cannot wrap past the check below.
    const uint64_t riffEnd = uint64_t(u32(bytes_.data() + 4)) + 8;
    if (riffEnd > bytes_.size())
      fail("is truncated: its RIFF header declares " + std::to_string(riffEnd) +
           " bytes but the file has " + std::to_string(bytes_.size()));
    std::optional<Format> format;
    // Needs room for a whole 8-byte chunk header; a shorter remainder is ignored.
    for (uint64_t at = 12; at + 8 <= riffEnd;) {
      const uint8_t* header = bytes_.data() + at;
      const uint64_t size = u32(header + 4);
      const uint64_t body = at + 8;
      if (body + size > riffEnd)
        fail("is truncated: chunk '" + std::string(reinterpret_cast<const char*>(header), 4) +
             "' declares " + std::to_string(size) + " bytes but only " +
             std::to_string(riffEnd - body) + " remain");
      if (std::memcmp(header, "fmt ", 4) == 0) {
        format = parseFormat(bytes_.subspan(body, size));
      } else if (std::memcmp(header, "data", 4) == 0) {
        if (!format) fail("has its 'data' chunk before the 'fmt ' chunk");
        return decode(bytes_.subspan(body, size));
      }
      // A 5-byte chunk at 12 has its body at 20 and the next header at 26. A missing pad byte
      // after the last chunk does no harm, as the loop just ends.
      at = body + size + (size & 1);  // chunks are padded to an even length
    }
    fail(format ? "has no 'data' chunk" : "has no 'fmt ' chunk");
  }

 private:
  Format parseFormat(std::span<const uint8_t> chunk) const {
    if (chunk.size() < 16) fail("has a 'fmt ' chunk of " + std::to_string(chunk.size()) + " bytes");
    Format f;
    f.tag = u16(chunk.data());
    f.channels = u16(chunk.data() + 2);
    f.sampleRate = u32(chunk.data() + 4);
    f.bitsPerSample = u16(chunk.data() + 14);
    // WAVE_FORMAT_EXTENSIBLE names the real encoding in the first two bytes of its
    // sub-format GUID, at offset 24 of the chunk.
    if (f.tag == kFormatExtensible && chunk.size() >= 26) f.tag = u16(chunk.data() + 24);
    // Since nothing else passes, decode can assume 16-bit mono samples without being given the
    // format.
    if (f.tag != kFormatPcm || f.channels != 1 || f.sampleRate != 16000 || f.bitsPerSample != 16)
      fail("is " + describe(f) + " audio, but 16000 Hz, 1 channel, 16-bit integer PCM is needed");
    return f;
  }

  std::vector<float> decode(std::span<const uint8_t> data) const {
    if (data.size() % 2 != 0)
      fail("has a 'data' chunk of " + std::to_string(data.size()) +
           " bytes, which is not a whole number of 16-bit samples");
    std::vector<float> out(data.size() / 2);
    // The cast to int16_t restores the sign: 0x8000 becomes -32768 and so -1.0, while 0x7FFF gives
    // 32767/32768, just under 1. An empty chunk yields an empty vector.
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = float(int16_t(u16(data.data() + 2 * i))) / 32768.0f;
    return out;
  }

  // Being noreturn lets samples() end in a call to it without returning a value.
  [[noreturn]] void fail(const std::string& what) const {
    throw WavFileError("WAV file '" + name_ + "' " + what + ".");
  }

  std::span<const uint8_t> bytes_;
  const std::string& name_;
};

}  // namespace

std::vector<float> parseSpeechWav(std::span<const uint8_t> bytes, const std::string& name) {
  return Parser(bytes, name).samples();
}

std::vector<float> readSpeechWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WavFileError("WAV file '" + path + "' cannot be opened.");
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (in.bad()) throw WavFileError("WAV file '" + path + "' cannot be read.");
  return parseSpeechWav(bytes, path);
}

}  // namespace qwen3_asr
