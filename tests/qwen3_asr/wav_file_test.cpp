/*
 * Feeds WAV files to the parser and the readers and checks either the samples or the text of the
 * WavFileError. Format and damage cases are byte vectors built in memory and go to parseSpeechWav.
 * The tests with real paths write to the temporary directory and call readSpeechWav for a whole
 * file, or readSpeechWavStart for a limited number of samples. Those last tests also show that
 * huge declared sizes and paths that are not regular files are handled without reading the data.
 */
#include "wav_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
// Samples are divided by 32768, so -32768 gives exactly -1 while 32767 stays just below 1. A
// 16-bit value over a power of two is exact in a float, so the tests can compare for equality.
const std::vector<float> kExpected = {0.0f, 0.5f, -1.0f, 32767.0f / 32768.0f, -1.0f / 32768.0f};

TEST(WavFile, ReadsPcmAndSkipsUnknownChunks) {
  // With tag 0xFFFE the real format is in the sub-format field, which has to be read to recognise
  // PCM.
  Bytes extensible = fmtBody({0xFFFE, 1, 16000, 16});
  put16(extensible, 22);  // extension size
  put16(extensible, 16);  // valid bits
  put32(extensible, 4);   // channel mask
  put16(extensible, 1);   // sub-format: PCM
  // Completes the 16-byte sub-format after its first two bytes. The extension is then 2 + 4 + 16 =
  // 22 bytes, as declared above.
  extensible.resize(extensible.size() + 14, 0);
  struct Case {
    const char* name;
    Bytes file;
  };
  // The 5-byte LIST body is followed by a padding byte, so a reader that skipped just 5 bytes
  // would look for 'data' one byte early.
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
  // Drops the last sample while the declared sizes stay as they were.
  truncated.resize(truncated.size() - 2);
  Bytes bigData = pcmWav(kSamples);
  // The file ends with the 4-byte size and 10 bytes of samples, so this index is the size's lowest
  // byte. It turns 10 into 127 and leaves the RIFF size correct, so the fault shows in the chunk
  // itself.
  bigData[bigData.size() - 10 - 4] = 0x7F;  // data chunk size low byte -> beyond the file
  // Three bytes are one and a half samples; riff() pads the chunk, so the file is otherwise well
  // formed.
  Bytes oddData = riff({{"fmt ", fmtBody({})}, {"data", Bytes(3, 0)}});
  struct Case {
    const char* name;
    Bytes file;
    std::string messagePart;
  };
  // The format cases have an empty 'data' chunk, so the refusal has to come from the 'fmt ' chunk
  // alone. Tag 0x55 appears in its message as decimal 85.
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
      // Records the failure without leaving the test, so the remaining cases still run.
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
  // The unnamed stream closes at the end of the statement, which flushes the bytes before the file
  // is read.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  EXPECT_EQ(readSpeechWav(path), kExpected);
  std::filesystem::remove(path);
  EXPECT_THROW(readSpeechWav(path), WavFileError);
}

// A scratch file name under the temporary directory, removed with the object.
class TempPath {
 public:
  // Only builds the name and creates nothing, so a test can put a file, a FIFO or a directory
  // there.
  explicit TempPath(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("tolvan_wav_" + std::to_string(::getpid()) + "_" + name)) {}
  // Removes a file, a FIFO or an empty directory, and does nothing if the name was never used.
  ~TempPath() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

constexpr uint32_t kHugeDataBytes = 0xFFFFFFD0;  // the largest 'data' chunk a WAV file can declare

TEST(WavFile, HugeDeclaredDataSizeInASmallFileIsRefusedBeforeReading) {
  const TempPath file("huge_header.wav");
  // Just the 44 header bytes are written. The declared size is 44 + 4294967248 = 4294967292, the
  // number in the message.
  const Bytes header = pcmHeader(kHugeDataBytes);
  std::ofstream(file.path(), std::ios::binary)
      .write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
  try {
    readSpeechWavStart(file.path().string());
    ADD_FAILURE() << "expected WavFileError";
  } catch (const WavFileError& e) {
    EXPECT_NE(std::string(e.what()).find("is truncated: its RIFF header declares 4294967292 "
                                         "bytes but the file has 44"),
              std::string::npos)
        << e.what();
  }
}

TEST(WavFile, HugeFileIsReadOnlyUpToTheSamplesAskedFor) {
  const TempPath huge("huge.wav");
  writeSparsePcmWav(huge.path(), kHugeDataBytes);
  const TempPath small("small.wav");
  const Bytes file = pcmWav(kSamples);
  std::ofstream(small.path(), std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  struct Case {
    // A reference, because a copied TempPath would delete the file when the temporary list is
    // destroyed, before the loop reads it.
    const TempPath& file;
    uint64_t maxSamples;
    uint64_t wantRead, wantInFile;
  };
  // The sample count of the file is reported even when 0 samples are asked for, and a limit above
  // the file's five samples returns just those five.
  const std::vector<Case> cases = {
      {huge, 1000, 1000, kHugeDataBytes / 2},
      {huge, 0, 0, kHugeDataBytes / 2},
      {small, 3, 3, kSamples.size()},
      {small, 1000, kSamples.size(), kSamples.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.path().string() + " at most " + std::to_string(c.maxSamples));
    const SpeechWavStart start = readSpeechWavStart(c.file.path().string(), c.maxSamples);
    EXPECT_EQ(start.samples.size(), c.wantRead);
    EXPECT_EQ(start.samplesInFile, c.wantInFile);
  }
  EXPECT_EQ(readSpeechWavStart(small.path().string(), 3).samples,
            std::vector<float>(kExpected.begin(), kExpected.begin() + 3));
}

TEST(WavFile, DevZeroFifosAndDirectoriesAreRefusedWithoutReading) {
  const TempPath fifo("fifo.wav");  // no writer: reading would wait for ever
  // An assertion that ends the test, since the FIFO case means nothing if the FIFO was not made.
  ASSERT_EQ(::mkfifo(fifo.path().c_str(), 0600), 0);
  const TempPath directory("directory.wav");
  std::filesystem::create_directory(directory.path());
  struct Case {
    std::string path;
    std::string is;
  };
  const std::vector<Case> cases = {
      {"/dev/zero", "is a character device, not a regular file"},
      {fifo.path().string(), "is a pipe (FIFO), not a regular file"},
      {directory.path().string(), "is a directory, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      readSpeechWavStart(c.path, 1000);
      ADD_FAILURE() << "expected WavFileError";
    } catch (const WavFileError& e) {
      // Compares the whole message, so the wording around the path and the kind is fixed too.
      EXPECT_EQ(std::string(e.what()),
                "WAV file '" + c.path + "' " + c.is + "; give the path of a WAV file.");
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
