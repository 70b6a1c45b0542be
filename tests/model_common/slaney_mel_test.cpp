/*
 * Checks mel filterbanks and spectrograms against a slow reference in double precision that
 * follows the formulas directly. The reference converts between Hz and mel, builds triangular
 * filters, pads the signal, applies the window and sums a plain DFT, then weights the spectrum by
 * the filters. Further tests cover padding, silence, very short input, the array form and rejected
 * settings. They start from one base configuration and change fields on a copy.
 */
#include "model_common/slaney_mel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace model_common {
namespace {

constexpr double kPi = std::numbers::pi;

// At 16 kHz a hop of 160 is 10 ms and a window of 400 is 25 ms; an nFft of 512 gives 257 bins, the
// last at 8000 Hz.
SlaneyMelConfig baseConfig() {
  return SlaneyMelConfig{.sampleRate = 16000,
                         .nFft = 512,
                         .hop = 160,
                         .win = 400,
                         .nMels = 80,
                         .fmin = 0.0f,
                         .fmax = 8000.0f,
                         .power = 2.0f,
                         .logMel = false,
                         .logFloor = 1e-5f,
                         .centerPad = true,
                         .periodicHann = true};
}

// ---- A plain reference: the mel scale and triangles straight from their formulas, a
// direct DFT and the padding, all in double precision. ----

double hzToMel(double hz) {
  // The scale is linear up to 1000 Hz and logarithmic above. Both branches give 15 at 1000 Hz, so
  // they meet without a jump; 6400 Hz gives 15 + 27 = 42.
  return hz >= 1000.0 ? 15.0 + std::log(hz / 1000.0) * 27.0 / std::log(6.4) : hz * 3.0 / 200.0;
}
double melToHz(double mel) {
  return mel >= 15.0 ? 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0) : mel * 200.0 / 3.0;
}

std::vector<std::vector<double>> referenceBank(const SlaneyMelConfig& c) {
  const int bins = int(c.nFft / 2 + 1);
  const double lowMel = hzToMel(c.fmin), highMel = hzToMel(c.fmax);
  std::vector<std::vector<double>> bank(c.nMels, std::vector<double>(bins, 0.0));
  for (int b = 0; b < c.nMels; ++b) {
    // The band edges are nMels + 2 points evenly spaced in mel. Band b uses points b, b + 1 and b
    // + 2, so its centre is the lower edge of the next band.
    const double lower = melToHz(lowMel + (highMel - lowMel) * b / double(c.nMels + 1));
    const double centre = melToHz(lowMel + (highMel - lowMel) * (b + 1) / double(c.nMels + 1));
    const double upper = melToHz(lowMel + (highMel - lowMel) * (b + 2) / double(c.nMels + 1));
    for (int k = 0; k < bins; ++k) {
      const double f = double(c.sampleRate) * k / double(c.nFft);
      const double rise = (f - lower) / (centre - lower), fall = (upper - f) / (upper - centre);
      // The smaller of the two slopes forms a triangle that peaks at 1, and negative values
      // outside it become 0. The factor 2 / (upper - lower) gives the triangle an area of 1, so
      // wide bands are lower.
      bank[b][k] = std::max(0.0, std::min(rise, fall)) * 2.0 / (upper - lower);
    }
  }
  return bank;
}

// [frames][nMels] for inputs longer than nFft / 2.
std::vector<std::vector<double>> referenceMelSpec(const std::vector<float>& x,
                                                  const SlaneyMelConfig& c) {
  std::vector<double> signal;
  const long n = long(x.size()), pad = c.centerPad ? long(c.nFft / 2) : 0;
  // Reflects about the end samples without repeating them: for n = 5, index -2 reads x[2] and
  // index 5 reads x[3]. The pad must be smaller than n or the index leaves the input.
  for (long i = -pad; i < n + pad; ++i)
    signal.push_back(x[i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i]);
  // Only whole frames count: 4000 samples padded by 256 on both sides make 4512, and (4512 - 512)
  // / 160 + 1 = 26.
  const long frames = (long(signal.size()) - c.nFft) / c.hop + 1;
  // A periodic window divides by its length; a symmetric one divides by one less, which brings its
  // last sample back to 0.
  const double divisor = c.periodicHann ? double(c.win) : double(c.win - 1);
  const auto bank = referenceBank(c);
  std::vector<std::vector<double>> out(frames, std::vector<double>(c.nMels));
  for (long t = 0; t < frames; ++t) {
    std::vector<double> spectrum(c.nFft / 2 + 1);
    for (long k = 0; k <= c.nFft / 2; ++k) {
      std::complex<double> sum = 0;
      // The sum stops at win, which amounts to zero-filling the rest of the nFft samples. The
      // window starts at the frame's first sample and is not centred.
      for (long j = 0; j < c.win; ++j) {
        const double w = 0.5 * (1.0 - std::cos(2 * kPi * j / divisor));
        sum += signal[t * c.hop + j] * w * std::polar(1.0, -2 * kPi * double(j * k) / c.nFft);
      }
      spectrum[k] = std::pow(std::abs(sum), double(c.power));
    }
    for (long b = 0; b < c.nMels; ++b) {
      double e = 0;
      for (size_t k = 0; k < spectrum.size(); ++k) e += bank[b][k] * spectrum[k];
      // The floor is applied before the logarithm, so zero energy gives a finite value.
      out[t][b] = c.logMel ? std::log(std::max(e, double(c.logFloor))) : e;
    }
  }
  return out;
}

// A fixed seed makes runs repeatable with a given standard library, and both sides of a comparison
// use the same samples.
std::vector<float> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  return x;
}

TEST(ReflectPad, ReflectsWithoutRepeatingTheEdgeAndClampsShortInput) {
  struct Case {
    std::vector<float> samples;
    int64_t pad;
    std::vector<float> expected;
  };
  // In the third case reflection supplies 3, 2 on the left, then has no samples left and repeats
  // the 3; on the right it ends by repeating the 1.
  const std::vector<Case> cases = {
      {{1, 2, 3, 4, 5}, 2, {3, 2, 1, 2, 3, 4, 5, 4, 3}},
      {{1, 2, 3, 4, 5}, 4, {5, 4, 3, 2, 1, 2, 3, 4, 5, 4, 3, 2, 1}},
      {{1, 2, 3}, 4, {3, 3, 3, 2, 1, 2, 3, 2, 1, 1, 1}},  // runs out: edges repeat
      {{7}, 2, {7, 7, 7, 7, 7}},
      {{1, 2}, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pad);
    EXPECT_EQ(reflectPad(c.samples, c.pad), c.expected);
  }
}

TEST(SlaneyMel, FilterbankFollowsTheFormulas) {
  std::vector<SlaneyMelConfig> configs;
  configs.push_back(baseConfig());
  SlaneyMelConfig narrow = baseConfig();
  narrow.sampleRate = 24000, narrow.nFft = 1024, narrow.nMels = 100, narrow.fmin = 50.0f,
  narrow.fmax = 11000.0f;
  configs.push_back(narrow);
  SlaneyMelConfig linearOnly = baseConfig();
  // With fmax at 900 Hz all bands lie in the linear part of the scale, while the other two
  // configurations cross into the logarithmic part.
  linearOnly.nFft = 400, linearOnly.nMels = 20, linearOnly.fmin = 100.0f, linearOnly.fmax = 900.0f;
  configs.push_back(linearOnly);
  for (const SlaneyMelConfig& c : configs) {
    SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, nFft " + std::to_string(c.nFft));
    const std::vector<float> bank = slaneyMelFilterbank(c);
    const auto want = referenceBank(c);
    const int64_t bins = c.nFft / 2 + 1;
    ASSERT_EQ(bank.size(), size_t(c.nMels * bins));
    // The tolerance is tied to the largest value in the whole bank, because a relative one would
    // be too strict where a triangle falls to nearly 0.
    double peak = 0;
    for (const auto& row : want) peak = std::max(peak, *std::max_element(row.begin(), row.end()));
    for (int64_t b = 0; b < c.nMels; ++b)
      for (int64_t k = 0; k < bins; ++k)
        ASSERT_NEAR(bank[b * bins + k], want[b][k], 1e-4 * peak) << "band " << b << " bin " << k;
  }
}

TEST(SlaneyMel, SpectrogramMatchesDirectDftForEachSwitch) {
  struct Case {
    const char* name;
    float power;
    bool logMel;
    bool centerPad;
    bool periodicHann;
    int64_t nFft;
  };
  const std::vector<Case> cases = {
      {"power spectrum", 2.0f, false, true, true, 512},
      {"magnitude spectrum", 1.0f, false, true, true, 512},
      {"log mel", 2.0f, true, true, true, 512},
      {"no padding, symmetric window", 2.0f, false, false, false, 512},
      {"mixed-radix length 400", 2.0f, true, true, true, 400},
      {"prime length 401", 1.5f, false, true, true, 401},
  };
  const std::vector<float> x = noise(4000, 3);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    SlaneyMelConfig c = baseConfig();
    // The window is limited to nFft because melSpec refuses a longer one; with lengths 400 and
    // above it stays at 400.
    c.power = tc.power, c.logMel = tc.logMel, c.centerPad = tc.centerPad,
    c.periodicHann = tc.periodicHann, c.nFft = tc.nFft, c.win = std::min<int64_t>(c.win, tc.nFft);
    const MelSpectrogram got = melSpec(x, c);
    const auto want = referenceMelSpec(x, c);
    ASSERT_EQ(got.frames, int64_t(want.size()));
    ASSERT_EQ(got.nMels, c.nMels);
    for (int64_t t = 0; t < got.frames; ++t)
      for (int64_t b = 0; b < c.nMels; ++b) {
        const double w = want[t][b];
        // Log values are compared absolutely. Linear ones use a relative tolerance plus 1e-6 for
        // bands with almost no energy.
        const double tolerance = c.logMel ? 1e-4 : 1e-4 * std::abs(w) + 1e-6;
        ASSERT_NEAR(got.data[t * c.nMels + b], w, tolerance) << "frame " << t << " band " << b;
      }
  }
}

TEST(SlaneyMel, LogFloorAppliesOnlyWithLogMel) {
  SlaneyMelConfig c = baseConfig();
  const std::vector<float> silence(2000, 0.0f);
  c.logMel = false;
  for (float v : melSpec(silence, c).data) ASSERT_EQ(v, 0.0f);
  c.logMel = true;
  for (float v : melSpec(silence, c).data) ASSERT_EQ(v, std::log(1e-5f));
}

TEST(SlaneyMel, ShortInputsGiveZeroFramesOrRepeatTheirEdges) {
  struct Case {
    size_t samples;
    bool centerPad;
    int64_t frames;
  };
  // Unpadded input needs a full nFft: 511 samples give no frame and 512 give one. Padded, 100
  // samples become 612, enough for one frame, but empty input gives none even with padding. Both
  // 100 and 1 are shorter than the pad of 256, so their edges repeat.
  const std::vector<Case> cases = {{0, true, 0},    {0, false, 0},  {511, false, 0},
                                   {512, false, 1}, {100, true, 1}, {1, true, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.samples) + (tc.centerPad ? " padded" : " unpadded"));
    SlaneyMelConfig c = baseConfig();
    c.centerPad = tc.centerPad;
    const MelSpectrogram got = melSpec(noise(tc.samples, 1), c);
    EXPECT_EQ(got.frames, tc.frames);
    EXPECT_EQ(got.data.size(), size_t(tc.frames * c.nMels));
    for (float v : got.data) EXPECT_TRUE(std::isfinite(v));
  }
}

TEST(SlaneyMel, ArrayFormHoldsTheSameValues) {
  const std::vector<float> x = noise(3000, 4);
  const MelSpectrogram raw = melSpec(x, baseConfig());
  const tensor::Array array = melSpecArray(x, baseConfig());
  EXPECT_EQ(array.shape(), (tensor::Shape{raw.frames, raw.nMels}));
  // Exact equality also fixes the layout: frames are the rows, with the bands of a frame side by
  // side.
  EXPECT_EQ(array.to_vector<float>(), raw.data);
}

TEST(SlaneyMel, RefusesUnusableSizes) {
  struct Case {
    const char* field;
    // Captureless lambdas convert to this plain function pointer. Each spoils one field of a fresh
    // copy, so the error can be traced to that field.
    void (*spoil)(SlaneyMelConfig&);
  };
  const std::vector<Case> cases = {
      {"win", [](SlaneyMelConfig& c) { c.win = c.nFft + 1; }},
      {"win", [](SlaneyMelConfig& c) { c.win = 0; }},
      {"hop", [](SlaneyMelConfig& c) { c.hop = 0; }},
      {"nFft", [](SlaneyMelConfig& c) { c.nFft = 0; }},
      {"nMels", [](SlaneyMelConfig& c) { c.nMels = -1; }},
      {"sampleRate", [](SlaneyMelConfig& c) { c.sampleRate = 0; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.field);
    SlaneyMelConfig c = baseConfig();
    tc.spoil(c);
    try {
      melSpec(noise(1000, 1), c);
      // Reached when melSpec accepts the bad value; without it the test would pass if nothing were
      // thrown.
      ADD_FAILURE() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      // The message must name the field followed by " is", as in "win is", so an error about
      // another field fails the test.
      EXPECT_NE(std::string(e.what()).find(std::string(tc.field) + " is"), std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace model_common
