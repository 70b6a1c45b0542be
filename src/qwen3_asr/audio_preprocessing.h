// Log-mel features of 16 kHz mono audio as the audio encoder consumes them: 128 Slaney
// mel bins every 10 ms (25 ms periodic-Hann frames), log10 with an 8-decade floor under
// the loudest value, scaled as (x + 4) / 4. One extractor is built per model; after
// construction it holds only read-only tables, so concurrent calls need no lock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tensor/array.h"

namespace qwen3_asr {

// A spectrogram in plain memory, mel-major: bin m at frame t is data[m * timeFrames + t].
struct MelFeatures {
  std::vector<float> data;
  int64_t melBins = 0;
  int64_t timeFrames = 0;
};

// The log10 mel energies of one growing buffer's frames (before the floor), kept between
// feature extractions of that buffer: frames whose window lies wholly in samples both
// extractions saw are not computed again. Belongs to one buffer, whose samples never change
// once appended (it may grow, or be read shorter, from the same first sample).
struct LogMelCache {
  std::vector<float> values;   // every frame of the last buffer, frame-major, 128 per frame
  int64_t samples = 0;         // that buffer's length
  int64_t framesComputed = 0;  // frames the last extraction computed (the rest were kept)
};

class WhisperFeatureExtractor {
 public:
  // Builds the window, the windowed DFT tables and the mel filterbank.
  WhisperFeatureExtractor();

  // Informational; the algorithm uses these values as constants.
  static constexpr int64_t sampleRate = 16000;    // Hz
  static constexpr int64_t nFFT = 400;            // frame length in samples (25 ms)
  static constexpr int64_t hopLength = 160;       // frame step in samples (10 ms)
  static constexpr int64_t nMels = 128;           // mel bins
  static constexpr int64_t chunkLength = 30;      // seconds; input is neither padded nor cut
  static constexpr int64_t nBins = nFFT / 2 + 1;  // 201 frequency bins
  static constexpr int64_t maxFrames = 120000;    // 1200 s of audio; longer input is cut
  // The samples the windows of the kept frames reach; later ones change nothing but
  // the loudness the floor is set under.
  static constexpr int64_t maxSamplesHeard = maxFrames * hopLength + nFFT / 2;

  // Features of `samples` (16 kHz, nominally in [-1, 1]): a float32 array [128, T]
  // with T = min(samples.size() / 160, 120000). An empty buffer gives [128, 0].
  tensor::Array extractFeatures(std::span<const float> samples) const;

  // The same values as extractFeatures(samples), computing only the frames `cache` does not
  // hold for these samples, and leaving this buffer's frames in it. REQUIRES: the cache is
  // empty or was filled from a buffer whose common part with `samples` is equal.
  tensor::Array extractFeatures(std::span<const float> samples, LogMelCache& cache) const;

  // The same values as extractFeatures in plain memory.
  MelFeatures extractFeaturesRaw(std::span<const float> samples) const;

  // extractFeatures / extractFeaturesRaw after checking that `sampleRate` is 16000;
  // there is no resampling. Throws std::invalid_argument naming the rate otherwise.
  tensor::Array process(std::span<const float> samples, int64_t sampleRate) const;
  MelFeatures processRaw(std::span<const float> samples, int64_t sampleRate) const;

  // Slaney mel filterbank, 128 x 201, mel-major (m * 201 + k).
  const std::vector<float>& melFilterbank() const { return melFilterbank_; }
  // Windowed DFT tables, 400 x 201 (n * 201 + k): w[n]·cos and w[n]·sin of 2π((n·k) mod 400)/400.
  const std::vector<float>& dftCos() const { return dftCos_; }
  const std::vector<float>& dftSin() const { return dftSin_; }

 private:
  struct LogMel;
  LogMel logMel(std::span<const float> samples, LogMelCache& cache) const;

  std::vector<float> melFilterbank_;
  std::vector<float> dftCos_;
  std::vector<float> dftSin_;
};

}  // namespace qwen3_asr
