// Log-mel features. The DFT runs as two dense products per block of frames against
// tables that already hold the window; the mel projection is a third product. All
// products go through CBLAS sgemm; the element-wise steps are plain loops.
#include "qwen3_asr/audio_preprocessing.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <string>

#include "model_common/slaney_mel.h"
#include "tensor/blas.h"
#include "tensor/parallel.h"

namespace qwen3_asr {
namespace {

constexpr int64_t kFrame = WhisperFeatureExtractor::nFFT;     // 400
constexpr int64_t kHop = WhisperFeatureExtractor::hopLength;  // 160
constexpr int64_t kBins = WhisperFeatureExtractor::nBins;     // 201
constexpr int64_t kMels = WhisperFeatureExtractor::nMels;     // 128
constexpr int64_t kPad = kFrame / 2;                          // 200
// Frames per block: keeps the frame and spectrum scratch at 256 x 400 and 256 x 201
// floats (about 0.6 MB together) whatever the audio length.
constexpr int64_t kBlock = 256;
constexpr float kPowerFloor = 1e-10f;
constexpr float kLargestFloat = std::numeric_limits<float>::max();

// Slaney mel filterbank over 0-8000 Hz with area normalisation, 128 x 201 mel-major: the
// band edges come from the extractor's own mel-scale constants, in float.
std::vector<float> buildMelFilterbank() {
  constexpr int kPoints = kMels + 2;
  constexpr float kTopMel = 45.24564f;      // Slaney mel of 8000 Hz
  constexpr float kLogStep = 0.068751775f;  // ln(6.4) / 27
  std::vector<float> hz(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    const float mel = float(i) * kTopMel / float(kPoints - 1);
    hz[i] = mel < 15.0f ? mel * 200.0f / 3.0f : 1000.0f * std::exp((mel - 15.0f) * kLogStep);
  }
  return model_common::slaneyTriangles(hz, WhisperFeatureExtractor::sampleRate, kFrame);
}

// Per-thread work space of one block of frames.
struct BlockScratch {
  std::vector<float> frames = std::vector<float>(kBlock * kFrame);
  std::vector<float> re = std::vector<float>(kBlock * kBins);
  std::vector<float> im = std::vector<float>(kBlock * kBins);
  std::vector<float> mel = std::vector<float>(kBlock * kMels);
};

// log10 of the clipped mel energies of `rows` frames starting at `signal` (one hop
// apart) into scratch.mel (rows x 128, frame-major); returns their maximum.
// REQUIRES: 1 <= rows <= kBlock; signal holds (rows - 1) * 160 + 400 samples.
float logMelBlock(const WhisperFeatureExtractor& e, const float* signal, int64_t rows,
                  BlockScratch& s) {
  assert(rows >= 1 && rows <= kBlock);
  for (int64_t r = 0; r < rows; ++r)
    std::copy_n(signal + r * kHop, kFrame, s.frames.data() + r * kFrame);
  const auto product = [&](const std::vector<float>& table, std::vector<float>& result) {
    tensor::sgemm(false, rows, kBins, kFrame, 1.0f, s.frames.data(), kFrame, table.data(), kBins,
                  0.0f, result.data(), kBins);
  };
  product(e.dftCos(), s.re);
  product(e.dftSin(), s.im);
  float* power = s.re.data();
  for (int64_t i = 0; i < rows * kBins; ++i) power[i] = s.re[i] * s.re[i] + s.im[i] * s.im[i];
  // mel (rows x 128) = power (rows x 201) · filterbankᵀ (201 x 128)
  tensor::sgemm(true, rows, kMels, kBins, 1.0f, power, kBins, e.melFilterbank().data(), kBins, 0.0f,
                s.mel.data(), kMels);
  float top = -std::numeric_limits<float>::infinity();
  for (int64_t i = 0; i < rows * kMels; ++i) {
    const float v = std::log10(std::clamp(s.mel[i], kPowerFloor, kLargestFloat));
    s.mel[i] = v;
    top = std::max(top, v);
  }
  return top;
}

}  // namespace

WhisperFeatureExtractor::WhisperFeatureExtractor()
    : melFilterbank_(buildMelFilterbank()), dftCos_(kFrame * kBins), dftSin_(kFrame * kBins) {
  constexpr double kTwoPi = 2.0 * std::numbers::pi;
  const std::vector<double> window = model_common::hannWindow(kFrame, kFrame, kTwoPi);  // periodic
  for (int64_t n = 0; n < kFrame; ++n) {
    for (int64_t k = 0; k < kBins; ++k) {
      const double angle = kTwoPi * double((n * k) % kFrame) / double(kFrame);
      dftCos_[n * kBins + k] = float(window[n] * std::cos(angle));
      dftSin_[n * kBins + k] = float(window[n] * std::sin(angle));
    }
  }
}

// log10 mel energies of the kept frames (frame-major) and the floor under them.
struct WhisperFeatureExtractor::LogMel {
  std::vector<float> values;  // frames x 128
  int64_t frames = 0;
  float floor = 0;

  // Floors, scales and writes the values mel-major (bin m at frame t to m·frames + t).
  void writeFeatures(float* out) const {
    for (int64_t t = 0; t < frames; ++t)
      for (int64_t m = 0; m < kMels; ++m)
        out[m * frames + t] = std::max(values[t * kMels + m], floor) * 0.25f + 1.0f;
  }
};

WhisperFeatureExtractor::LogMel WhisperFeatureExtractor::logMel(
    std::span<const float> samples) const {
  LogMel result;
  if (samples.empty()) return result;

  const std::vector<float> padded = model_common::reflectPad(samples, kPad);
  const int64_t frames = int64_t(samples.size()) / kHop + 1;
  // The last frame only takes part in the loudness maximum; frames past the cap too.
  const int64_t kept = std::min(frames - 1, maxFrames);
  const int64_t blocks = (frames + kBlock - 1) / kBlock;

  result.values.resize(kept * kMels);
  result.frames = kept;
  float top = -std::numeric_limits<float>::infinity();
  // Blocks are independent: threads take pieces of them, and the matrix products inside
  // run on the thread that takes the block.
  std::mutex topMutex;
  tensor::parallel_ranges(blocks, kBlock * kBins * kFrame * 4, [&](tensor::Ranges& ranges) {
    BlockScratch scratch;
    float localTop = -std::numeric_limits<float>::infinity();
    int64_t begin, end;
    while (ranges.next(begin, end)) {
      for (int64_t b = begin; b < end; ++b) {
        const int64_t first = b * kBlock;
        const int64_t rows = std::min(kBlock, frames - first);
        localTop =
            std::max(localTop, logMelBlock(*this, padded.data() + first * kHop, rows, scratch));
        const int64_t keptRows = std::clamp<int64_t>(kept - first, 0, rows);
        std::copy_n(scratch.mel.data(), keptRows * kMels, result.values.data() + first * kMels);
      }
    }
    const std::lock_guard<std::mutex> lock(topMutex);
    top = std::max(top, localTop);
  });
  result.floor = top - 8.0f;
  return result;
}

MelFeatures WhisperFeatureExtractor::extractFeaturesRaw(std::span<const float> samples) const {
  const LogMel spectrum = logMel(samples);
  MelFeatures out{std::vector<float>(kMels * spectrum.frames), kMels, spectrum.frames};
  spectrum.writeFeatures(out.data.data());
  return out;
}

tensor::Array WhisperFeatureExtractor::extractFeatures(std::span<const float> samples) const {
  const LogMel spectrum = logMel(samples);
  tensor::Array out({kMels, spectrum.frames}, tensor::Dtype::float32);
  spectrum.writeFeatures(out.data<float>());
  return out;
}

namespace {
void requireSampleRate(int64_t rate) {
  if (rate != WhisperFeatureExtractor::sampleRate)
    throw std::invalid_argument("log-mel features need 16000 Hz audio, but the samples are at " +
                                std::to_string(rate) + " Hz; resample them first.");
}
}  // namespace

tensor::Array WhisperFeatureExtractor::process(std::span<const float> samples, int64_t rate) const {
  requireSampleRate(rate);
  return extractFeatures(samples);
}

MelFeatures WhisperFeatureExtractor::processRaw(std::span<const float> samples,
                                                int64_t rate) const {
  requireSampleRate(rate);
  return extractFeaturesRaw(samples);
}

}  // namespace qwen3_asr
