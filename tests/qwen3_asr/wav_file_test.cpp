#include "qwen3_asr/wav_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qwen3_asr {
namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void putChunk(Bytes& b, const char* id, const Bytes& body) {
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

Bytes fmtBody(const Format& f) {
  Bytes b;
  put16(b, f.tag);
  put16(b, f.channels);
  put32(b, f.rate);
  put32(b, f.rate * f.channels * f.bits / 8);
  put16(b, uint16_t(f.channels * f.bits / 8));
  put16(b, f.bits);
  return b;
}

Bytes pcmBody(const std::vector<int16_t>& samples) {
  Bytes b;
  for (int16_t s : samples) put16(b, uint16_t(s));
  return b;
}

// A RIFF/WAVE file of the given chunks (ids and bodies), with a correct RIFF size.
Bytes riff(const std::vector<std::pair<const char*, Bytes>>& chunks) {
  Bytes body = {'W', 'A', 'V', 'E'};
  for (const auto& [id, chunk] : chunks) putChunk(body, id, chunk);
  Bytes file = {'R', 'I', 'F', 'F'};
  put32(file, uint32_t(body.size()));
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

const std::vector<int16_t> kSamples = {0, 16384, -32768, 32767, -1};
const std::vector<float> kExpected = {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f};

TEST(WavFile, ReadsPcmAndSkipsUnknownChunks) {
  Bytes extensible = fmtBody({0xFFFE, 1, 16000, 16});
  put16(extensible, 22);  // extension size
  put16(extensible, 16);  // valid bits
  put32(extensible, 4);   // channel mask
  put16(extensible, 1);   // sub-format: PCM
  extensible.resize(extensible.size() + 14, 0);
  struct Case {
    const char* name;
    Bytes file;
  };
  const std::vector<Case> cases = {
      {"plain", riff({{"fmt ", fmtBody({})}, {"data", pcmBody(kSamples)}})},
      {"odd-sized chunk before data",
       riff({{"fmt ", fmtBody({})}, {"LIST", Bytes(5, 'x')}, {"data", pcmBody(kSamples)}})},
      {"extensible PCM", riff({{"fmt ", extensible}, {"data", pcmBody(kSamples)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseSpeechWav(c.file, "a.wav"), kExpected);
  }
}

TEST(WavFile, RefusesOtherFormatsAndDamagedFilesSayingWhatIsWrong) {
  Bytes truncated = riff({{"fmt ", fmtBody({})}, {"data", pcmBody(kSamples)}});
  truncated.resize(truncated.size() - 2);
  Bytes bigData = riff({{"fmt ", fmtBody({})}, {"data", pcmBody(kSamples)}});
  bigData[bigData.size() - 10 - 4] = 0x7F;  // data chunk size low byte -> beyond the file
  Bytes oddData = riff({{"fmt ", fmtBody({})}, {"data", Bytes(3, 0)}});
  struct Case {
    const char* name;
    Bytes file;
    std::string messagePart;
  };
  const std::vector<Case> cases = {
      {"44.1 kHz", riff({{"fmt ", fmtBody({1, 1, 44100, 16})}, {"data", {}}}),
       "is 44100 Hz, 1 channel, 16-bit integer PCM audio, but 16000 Hz, 1 channel, 16-bit "
       "integer PCM is needed"},
      {"stereo", riff({{"fmt ", fmtBody({1, 2, 16000, 16})}, {"data", {}}}), "2 channels"},
      {"8-bit", riff({{"fmt ", fmtBody({1, 1, 16000, 8})}, {"data", {}}}), "8-bit integer PCM"},
      {"float", riff({{"fmt ", fmtBody({3, 1, 16000, 32})}, {"data", {}}}),
       "32-bit floating-point"},
      {"compressed", riff({{"fmt ", fmtBody({0x55, 1, 16000, 16})}, {"data", {}}}),
       "16-bit WAV format 85 audio"},
      {"not RIFF", Bytes(40, 'z'), "is not a RIFF/WAVE file"},
      {"empty", Bytes{}, "is not a RIFF/WAVE file"},
      {"truncated", truncated, "is truncated"},
      {"chunk larger than file", bigData, "is truncated: chunk 'data'"},
      {"odd data size", oddData, "not a whole number of 16-bit samples"},
      {"no fmt", riff({{"data", pcmBody(kSamples)}}), "before the 'fmt ' chunk"},
      {"no data", riff({{"fmt ", fmtBody({})}}), "has no 'data' chunk"},
      {"short fmt", riff({{"fmt ", Bytes(8, 0)}, {"data", {}}}), "'fmt ' chunk of 8 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parseSpeechWav(c.file, "in.wav");
      ADD_FAILURE() << "expected WavFileError";
    } catch (const WavFileError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("'in.wav'"), std::string::npos) << what;
      EXPECT_NE(what.find(c.messagePart), std::string::npos) << what;
    }
  }
}

TEST(WavFile, ReadsFromDiskAndNamesAMissingFile) {
  const std::string path =
      (std::filesystem::temp_directory_path() / "tolvan_wav_file_test.wav").string();
  const Bytes file = riff({{"fmt ", fmtBody({})}, {"data", pcmBody(kSamples)}});
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  EXPECT_EQ(readSpeechWav(path), kExpected);
  std::filesystem::remove(path);
  EXPECT_THROW(readSpeechWav(path), WavFileError);
}

}  // namespace
}  // namespace qwen3_asr
