// End to end through the qwen3-asr tool: `features` writes what the extractor computes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "npy_file.h"
#include "qwen3_asr/audio_preprocessing.h"
#include "wav_fixture.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FeaturesCommand : public testing::Test {
 protected:
  void SetUp() override {
    tool_ = fs::path(TOLVAN_BIN_DIR) / "qwen3-asr";
    // A skip returns before dir_ is set, and TearDown then has nothing to remove.
    if (!fs::exists(tool_)) GTEST_SKIP() << "build the qwen3-asr target to run this test";
    dir_ = fs::temp_directory_path() / ("tolvan_features_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs `qwen3-asr features` on a WAV file with these contents; returns the exit code.
  int run(const wav_fixture::Bytes& wav, const std::string& logName) {
    // The unnamed stream is flushed and closed when this statement ends, so the tool started on
    // the next line reads a complete file.
    std::ofstream(dir_ / "in.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    return runOn(dir_ / "in.wav", logName);
  }

  // Runs `qwen3-asr features` on the file at `in`, writing out.npy and the log file
  // `logName` in the scratch directory; returns the exit code.
  int runOn(const fs::path& in, const std::string& logName) {
    // Only standard error goes to the log file; standard output is left alone. The notes and
    // errors the tests look for must therefore be written to standard error.
    const std::string command = tool_.string() + " features " + in.string() + " " +
                                (dir_ / "out.npy").string() + " 2>" + (dir_ / logName).string();
    const int status = std::system(command.c_str());
    // A normal exit yields the tool's own code. Death by a signal yields -1, so a crash cannot
    // pass for the expected refusal code 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path tool_, dir_;
};

TEST_F(FeaturesCommand, WritesTheExtractorsFeaturesAsNpy) {
  // The length is not a whole number of seconds or of 10 ms steps: 16321 samples leave 1 over
  // after 102 steps of 160.
  std::vector<int16_t> pcm(16000 + 321);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(9000 * std::sin(0.05 * double(i)) + 50 * double(i % 7));
  ASSERT_EQ(run(wav_fixture::pcmWav(pcm), "log"), 0) << readAll(dir_ / "log");

  std::vector<float> samples(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) samples[i] = float(pcm[i]) / 32768.0f;
  // Computed in this process from the same samples, scaled by 1/32768 as 16-bit PCM, and used
  // below as the reference.
  const MelFeatures want = WhisperFeatureExtractor().extractFeaturesRaw(samples);
  const int64_t shape[] = {want.melBins, want.timeFrames};
  // Whole files are compared byte by byte, so the header must match as well as the values, with no
  // rounding allowed.
  EXPECT_EQ(readAll(dir_ / "out.npy"), npyFloat32(shape, want.data));
}

TEST_F(FeaturesCommand, RefusesAudioOfAnotherRateOrChannelCount) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    const char* said;
  };
  // Each case breaks one requirement and keeps the other, so the message must name the property
  // that is wrong.
  const std::vector<Case> cases = {{44100, 1, "44100 Hz, 1 channel"}, {16000, 2, "2 channels"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    EXPECT_EQ(run(wav_fixture::pcmWav(std::vector<int16_t>(3200, 0), c.rate, c.channels), "log"),
              1);
    const std::string log = readAll(dir_ / "log");
    EXPECT_NE(log.find(c.said), std::string::npos) << log;
    EXPECT_NE(log.find("16000 Hz, 1 channel, 16-bit integer PCM is needed"), std::string::npos)
        << log;
    // A refusal must come before the output is created. The directory is new for this test, so a
    // file found here could come only from these runs.
    EXPECT_FALSE(fs::exists(dir_ / "out.npy"));
  }
}

// The features cover 120000 frames; audio beyond them must not be read (a 2 GB file
// once ran out of memory) but cut, with a note that says so.
TEST_F(FeaturesCommand, AudioLongerThanTheCapIsCutWithANote) {
  struct Case {
    uint32_t dataBytes;
    const char* holds;
  };
  // One second of 16-bit mono audio at 16000 Hz is 32000 bytes. The first case is 60 s over the
  // cap of 1200 s; the second is 4294967248 / 32000 = 134217.73 s.
  const std::vector<Case> cases = {
      {2 * 16000 * 1260, "holds 1260.00 s of audio"},
      {0xFFFFFFD0, "holds 134217.73 s of audio"},  // the largest data chunk WAV allows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holds);
    wav_fixture::writeSparsePcmWav(dir_ / "long.wav", c.dataBytes);
    ASSERT_EQ(runOn(dir_ / "long.wav", "log"), 0) << readAll(dir_ / "log");
    const std::string log = readAll(dir_ / "log");
    // 1200 s over 120000 frames is 10 ms a frame, so the 1200.01 s in the note is the cap plus
    // about one frame. The expected text fixes the path, both durations and the wording.
    EXPECT_NE(log.find(std::string("note: ") + (dir_ / "long.wav").string() + " " + c.holds +
                       ", more than the 120000 frames (1200 s) the features cover; only its "
                       "first 1200.01 s were read and used."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("wrote [128, 120000]"), std::string::npos) << log;
    EXPECT_NE(readAll(dir_ / "out.npy").find("'shape': (128, 120000)"), std::string::npos);
  }
}

TEST_F(FeaturesCommand, AudioWithinTheCapHasNoNote) {
  // 60 s of audio, far below the 1200 s from which the note would appear.
  wav_fixture::writeSparsePcmWav(dir_ / "short.wav", 2 * 16000 * 60);
  ASSERT_EQ(runOn(dir_ / "short.wav", "log"), 0);
  EXPECT_EQ(readAll(dir_ / "log").find("note:"), std::string::npos) << readAll(dir_ / "log");
}

TEST_F(FeaturesCommand, DevZeroIsRefusedNotRead) {
  // This device has no end, so reading it to the end would not finish. The refusal has to rest on
  // the type of the file, before its contents are read.
  EXPECT_EQ(runOn("/dev/zero", "log"), 1);
  const std::string log = readAll(dir_ / "log");
  EXPECT_NE(log.find("'/dev/zero' is a character device, not a regular file"), std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(dir_ / "out.npy"));
}

}  // namespace
}  // namespace qwen3_asr
