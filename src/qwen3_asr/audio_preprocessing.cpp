// Log-mel features. The DFT runs as two dense products per block of frames against
// tables that already hold the window; the mel projection is a third product. All
// products go through CBLAS sgemm; the element-wise steps are plain loops.
#include "qwen3_asr/audio_preprocessing.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>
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
// apart) into scratch.mel (rows x 128, frame-major). The products always run on a whole
// block of kBlock frames (rows past `rows` hold whatever the scratch held), so that a
// frame's values depend only on its samples and its place in the block, never on how many
// frames the block holds: a growing buffer's frames come out the same however often they
// are computed again. REQUIRES: 1 <= rows <= kBlock; signal holds (rows - 1) * 160 + 400
// samples.
void logMelBlock(const WhisperFeatureExtractor& e, const float* signal, int64_t rows,
                 BlockScratch& s) {
  assert(rows >= 1 && rows <= kBlock);
  for (int64_t r = 0; r < rows; ++r)
    std::copy_n(signal + r * kHop, kFrame, s.frames.data() + r * kFrame);
  const auto product = [&](const std::vector<float>& table, std::vector<float>& result) {
    tensor::sgemm_serial(false, kBlock, kBins, kFrame, 1.0f, s.frames.data(), kFrame, table.data(),
                         kBins, 0.0f, result.data(), kBins);
  };
  product(e.dftCos(), s.re);
  product(e.dftSin(), s.im);
  float* power = s.re.data();
  for (int64_t i = 0; i < kBlock * kBins; ++i) power[i] = s.re[i] * s.re[i] + s.im[i] * s.im[i];
  // mel (kBlock x 128) = power (kBlock x 201) · filterbankᵀ (201 x 128)
  tensor::sgemm_serial(true, kBlock, kMels, kBins, 1.0f, power, kBins, e.melFilterbank().data(),
                       kBins, 0.0f, s.mel.data(), kMels);
  for (int64_t i = 0; i < rows * kMels; ++i) {
    s.mel[i] = std::log10(std::clamp(s.mel[i], kPowerFloor, kLargestFloat));
  }
}

// Frames of a buffer of `samples` samples whose window lies wholly in its first `heard`
// samples (heard <= samples): their values are the same for every buffer that begins with
// those samples.
int64_t framesWithin(int64_t heard) { return heard < kPad ? 0 : (heard - kPad) / kHop + 1; }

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

// log10 mel energies of every frame (frame-major; the kept ones first) and the floor under
// them.
struct WhisperFeatureExtractor::LogMel {
  const std::vector<float>* values = nullptr;  // frames x 128
  int64_t kept = 0;
  float floor = 0;

  // Floors, scales and writes the kept values mel-major (bin m at frame t to m·kept + t).
  void writeFeatures(float* out) const {
    const float* v = values->data();
    for (int64_t t = 0; t < kept; ++t)
      for (int64_t m = 0; m < kMels; ++m)
        out[m * kept + t] = std::max(v[t * kMels + m], floor) * 0.25f + 1.0f;
  }
};

WhisperFeatureExtractor::LogMel WhisperFeatureExtractor::logMel(std::span<const float> samples,
                                                                LogMelCache& cache) const {
  LogMel result{&cache.values};
  if (samples.empty()) {
    cache = {};
    return result;
  }
  const auto n = int64_t(samples.size());
  const int64_t frames = n / kHop + 1;
  // The last frame only takes part in the loudness maximum; frames past the cap too.
  result.kept = std::min(frames - 1, maxFrames);
  // Blocks before the first frame whose window reaches past what both buffers share keep
  // their values; the others are computed.
  const int64_t known = std::min(
      {framesWithin(std::min(cache.samples, n)), frames, int64_t(cache.values.size()) / kMels});
  const int64_t firstBlock = known / kBlock;
  const int64_t blocks = (frames + kBlock - 1) / kBlock;
  cache.values.resize(frames * kMels);
  cache.framesComputed = frames - firstBlock * kBlock;

  const std::vector<float> padded = model_common::reflectPad(samples, kPad);
  // Blocks are independent: threads take pieces of them, and the matrix products inside
  // run on the thread that takes the block.
  tensor::parallel_ranges(
      blocks - firstBlock, kBlock * kBins * kFrame * 4, [&](tensor::Ranges& ranges) {
        BlockScratch scratch;
        int64_t begin, end;
        while (ranges.next(begin, end)) {
          for (int64_t b = firstBlock + begin; b < firstBlock + end; ++b) {
            const int64_t first = b * kBlock;
            const int64_t rows = std::min(kBlock, frames - first);
            logMelBlock(*this, padded.data() + first * kHop, rows, scratch);
            std::copy_n(scratch.mel.data(), rows * kMels, cache.values.data() + first * kMels);
          }
        }
      });
  // Only now are the frames this buffer's: an extraction cut short leaves the cache
  // describing the buffer before, whose frames it holds or recomputes.
  cache.samples = n;
  const float top = *std::max_element(cache.values.begin(), cache.values.end());
  result.floor = top - 8.0f;
  return result;
}

MelFeatures WhisperFeatureExtractor::extractFeaturesRaw(std::span<const float> samples) const {
  LogMelCache cache;
  const LogMel spectrum = logMel(samples, cache);
  MelFeatures out{std::vector<float>(kMels * spectrum.kept), kMels, spectrum.kept};
  spectrum.writeFeatures(out.data.data());
  return out;
}

tensor::Array WhisperFeatureExtractor::extractFeatures(std::span<const float> samples) const {
  LogMelCache cache;
  return extractFeatures(samples, cache);
}

tensor::Array WhisperFeatureExtractor::extractFeatures(std::span<const float> samples,
                                                       LogMelCache& cache) const {
  const LogMel spectrum = logMel(samples, cache);
  tensor::Array out({kMels, spectrum.kept}, tensor::Dtype::float32);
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
