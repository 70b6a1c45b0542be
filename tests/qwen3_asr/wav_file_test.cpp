#include "qwen3_asr/wav_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "wav_fixture.h"

namespace qwen3_asr {
namespace {

using namespace wav_fixture;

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
      {"plain", pcmWav(kSamples)},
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
  Bytes truncated = pcmWav(kSamples);
  truncated.resize(truncated.size() - 2);
  Bytes bigData = pcmWav(kSamples);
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
  const Bytes file = pcmWav(kSamples);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  EXPECT_EQ(readSpeechWav(path), kExpected);
  std::filesystem::remove(path);
  EXPECT_THROW(readSpeechWav(path), WavFileError);
}

}  // namespace
}  // namespace qwen3_asr
