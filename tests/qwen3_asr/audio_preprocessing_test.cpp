#include "qwen3_asr/audio_preprocessing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qwen3_asr {
namespace {

constexpr double kPi = std::numbers::pi;

// ---- An independent slow reference: double precision, direct DFT, its own window and
// its own Slaney filterbank from the mel-scale formulas. ----

// Band edges: 130 points evenly spaced on the Slaney mel scale (linear 200/3 Hz per mel
// below 1000 Hz, a factor 6.4 per 27 mel above) from 0 to 8000 Hz. They are evaluated
// in float32 because the extractor's filterbank is defined in float32: a band edge a
// fraction of a hertz from a frequency bin makes that bin's weight sensitive to the
// edge's rounding, by up to 1e-3 relative, enough to show at the 1e-4 level.
std::vector<double> bandEdgesHz() {
  const float topMel = 15.0f + 27.0f * std::log(8000.0f / 1000.0f) / std::log(6.4f);
  std::vector<double> edges(130);
  for (int i = 0; i < 130; ++i) {
    const float mel = float(i) * topMel / 129.0f;
    edges[i] = mel < 15.0f ? mel * 200.0f / 3.0f
                           : 1000.0f * std::exp((mel - 15.0f) * std::log(6.4f) / 27.0f);
  }
  return edges;
}

// weights[m][k] of 128 triangles over 0-8000 Hz, each scaled to unit area x 2 / width.
std::vector<std::vector<double>> referenceFilterbank() {
  const std::vector<double> edges = bandEdgesHz();
  std::vector<std::vector<double>> bank(128, std::vector<double>(201));
  for (int m = 0; m < 128; ++m) {
    for (int k = 0; k < 201; ++k) {
      const double f = 40.0 * k;
      double w = 0;
      if (f > edges[m] && f <= edges[m + 1]) w = (f - edges[m]) / (edges[m + 1] - edges[m]);
      if (f > edges[m + 1] && f < edges[m + 2])
        w = (edges[m + 2] - f) / (edges[m + 2] - edges[m + 1]);
      bank[m][k] = w * 2.0 / (edges[m + 2] - edges[m]);
    }
  }
  return bank;
}

// Features [128][T] of x: numpy-style reflect padding by 200 (edge samples repeat where a
// short input runs out), periodic Hann frames of 400 every 160, |DFT|^2, mel, log10 with
// a 1e-10 floor, floor at max - 8 over all frames, (x + 4) / 4, last frame dropped.
std::vector<std::vector<double>> referenceFeatures(const std::vector<float>& x) {
  const long n = long(x.size());
  const auto sample = [&](long i) {
    long j = i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i;
    return double(x[std::clamp(j, 0L, n - 1)]);
  };
  const long frames = n / 160 + 1;
  const auto bank = referenceFilterbank();
  std::vector<std::vector<double>> logMel(frames, std::vector<double>(128));
  double top = -1e300;
  for (long t = 0; t < frames; ++t) {
    std::vector<double> power(201);
    for (int k = 0; k < 201; ++k) {
      double re = 0, im = 0;
      for (int j = 0; j < 400; ++j) {
        const double v = sample(t * 160 - 200 + j) * (0.5 - 0.5 * std::cos(2 * kPi * j / 400));
        re += v * std::cos(2 * kPi * j * k / 400);
        im -= v * std::sin(2 * kPi * j * k / 400);
      }
      power[k] = re * re + im * im;
    }
    for (int m = 0; m < 128; ++m) {
      double e = 0;
      for (int k = 0; k < 201; ++k) e += bank[m][k] * power[k];
      logMel[t][m] = std::log10(std::max(e, 1e-10));
      top = std::max(top, logMel[t][m]);
    }
  }
  std::vector<std::vector<double>> out(128, std::vector<double>(frames - 1));
  for (long t = 0; t + 1 < frames; ++t)
    for (int m = 0; m < 128; ++m) out[m][t] = (std::max(logMel[t][m], top - 8) + 4) / 4;
  return out;
}

// ---- Test signals ----

// A linear chirp from 50 Hz to 7900 Hz with a little noise, so every mel band carries
// energy well above float rounding.
std::vector<float> chirpWithNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(n);
  const double seconds = double(n) / 16000.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    const double phase = 2 * kPi * (50.0 * t + (7900.0 - 50.0) * t * t / (2 * seconds));
    x[i] = float(0.5 * std::sin(phase)) + noise(rng);
  }
  return x;
}

std::vector<float> whiteNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.8f, 0.8f);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  return x;
}

double maxDifference(const MelFeatures& got, const std::vector<std::vector<double>>& want) {
  double worst = 0;
  for (int64_t m = 0; m < got.melBins; ++m)
    for (int64_t t = 0; t < got.timeFrames; ++t)
      worst = std::max(worst, std::abs(double(got.data[m * got.timeFrames + t]) - want[m][t]));
  return worst;
}

const WhisperFeatureExtractor& extractor() {
  static const WhisperFeatureExtractor instance;
  return instance;
}

TEST(WhisperFeatureExtractor, FrameCountIsSamplesOver160) {
  struct Case {
    size_t samples;
    int64_t frames;
  };
  const std::vector<Case> cases = {{16000, 100}, {480000, 3000}, {160, 1}, {159, 0},
                                   {100, 0},     {1, 0},         {321, 2}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> x = whiteNoise(c.samples, 1);
    const MelFeatures raw = extractor().extractFeaturesRaw(x);
    EXPECT_EQ(raw.melBins, 128);
    EXPECT_EQ(raw.timeFrames, c.frames);
    EXPECT_EQ(raw.data.size(), size_t(128 * c.frames));
    const tensor::Array features = extractor().extractFeatures(x);
    EXPECT_EQ(features.shape(), (tensor::Shape{128, c.frames}));
  }
}

TEST(WhisperFeatureExtractor, SilenceIsMinusOneAndAHalfEverywhere) {
  for (size_t n : {160u, 16000u, 48123u}) {
    SCOPED_TRACE(n);
    const MelFeatures raw = extractor().extractFeaturesRaw(std::vector<float>(n, 0.0f));
    ASSERT_FALSE(raw.data.empty());
    for (float v : raw.data) ASSERT_EQ(v, -1.5f);
  }
}

TEST(WhisperFeatureExtractor, MatchesDoublePrecisionReference) {
  struct Case {
    const char* name;
    std::vector<float> samples;
  };
  const std::vector<Case> cases = {
      // 301 frames: two blocks, the second partly filled.
      {"3 s noise", whiteNoise(48000, 7)},
      {"1.2 s noise, ragged length", whiteNoise(19237, 3)},
      // Shorter than the reflection: the edges repeat samples.
      {"180 samples", whiteNoise(180, 5)},
      {"3 s chirp", chirpWithNoise(48000, 7)},
      {"exactly 256 frames of chirp", chirpWithNoise(255 * 160 + 17, 11)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MelFeatures got = extractor().extractFeaturesRaw(c.samples);
    const auto want = referenceFeatures(c.samples);
    ASSERT_EQ(got.timeFrames, int64_t(want[0].size()));
    EXPECT_LT(maxDifference(got, want), 1e-4);
  }
}

TEST(WhisperFeatureExtractor, ClickInTheDroppedLastFrameRaisesTheFloor) {
  // 16100 samples give 101 frames; only the dropped frame 100 (centred on sample 16000)
  // reaches sample 16080.
  std::vector<float> x(16100, 0.0f);
  x[16080] = 0.9f;
  const MelFeatures got = extractor().extractFeaturesRaw(x);
  ASSERT_EQ(got.timeFrames, 100);
  const auto want = referenceFeatures(x);
  EXPECT_LT(maxDifference(got, want), 1e-4);
  EXPECT_GT(got.data[0], -1.5f + 0.1f);                // silence would be -1.5
  for (float v : got.data) ASSERT_EQ(v, got.data[0]);  // everything sits on the floor
}

TEST(WhisperFeatureExtractor, CapsAt120000FramesKeepingTheFirst) {
  // 1200.1 s of quiet noise with a loud tone near the start, so that a short prefix has
  // the same loudest value as the whole.
  const size_t n = 19200160 + 1600;
  std::vector<float> x = whiteNoise(n, 9);
  for (size_t i = 0; i < n; ++i) x[i] *= 0.01f;
  for (size_t i = 2000; i < 6000; ++i) x[i] += float(0.9 * std::sin(2 * kPi * 1000.0 * i / 16000));
  const MelFeatures full = extractor().extractFeaturesRaw(x);
  ASSERT_EQ(full.timeFrames, 120000);

  const std::vector<float> prefix(x.begin(), x.begin() + 32000);
  const MelFeatures head = extractor().extractFeaturesRaw(prefix);
  for (int64_t m = 0; m < 128; ++m)
    for (int64_t t = 0; t < head.timeFrames - 2; ++t)  // the prefix's own end differs
      ASSERT_NEAR(full.data[m * full.timeFrames + t], head.data[m * head.timeFrames + t], 1e-5)
          << "bin " << m << " frame " << t;
}

TEST(WhisperFeatureExtractor, RawAndArrayFormsAgree) {
  const std::vector<float> x = chirpWithNoise(16000 * 2 + 77, 2);
  const MelFeatures raw = extractor().extractFeaturesRaw(x);
  const tensor::Array array = extractor().extractFeatures(x);
  ASSERT_EQ(array.shape(), (tensor::Shape{128, raw.timeFrames}));
  ASSERT_EQ(array.dtype(), tensor::Dtype::float32);
  EXPECT_EQ(array.to_vector<float>(), raw.data);
  EXPECT_EQ(extractor().process(x, 16000).to_vector<float>(), raw.data);
  EXPECT_EQ(extractor().processRaw(x, 16000).data, raw.data);
}

TEST(WhisperFeatureExtractor, ProcessRefusesOtherSampleRates) {
  const std::vector<float> x(1600, 0.0f);
  for (int64_t rate : {8000, 44100, 48000, 0}) {
    SCOPED_TRACE(rate);
    try {
      extractor().processRaw(x, rate);
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::to_string(rate) + " Hz"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("16000 Hz"), std::string::npos);
    }
    EXPECT_THROW(extractor().process(x, rate), std::invalid_argument);
  }
}

TEST(WhisperFeatureExtractor, TablesFollowTheirFormulas) {
  const auto bank = referenceFilterbank();
  for (int m = 0; m < 128; ++m)
    for (int k = 0; k < 201; ++k)
      ASSERT_NEAR(extractor().melFilterbank()[m * 201 + k], bank[m][k], 1e-6)
          << "bin " << m << " frequency " << k;
  for (int n = 0; n < 400; n += 7) {
    for (int k = 0; k < 201; k += 5) {
      const double w = 0.5 - 0.5 * std::cos(2 * kPi * n / 400);
      ASSERT_NEAR(extractor().dftCos()[n * 201 + k], w * std::cos(2 * kPi * n * k / 400), 1e-6);
      ASSERT_NEAR(extractor().dftSin()[n * 201 + k], w * std::sin(2 * kPi * n * k / 400), 1e-6);
    }
  }
}

}  // namespace
}  // namespace qwen3_asr
