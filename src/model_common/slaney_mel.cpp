// Slaney mel spectrogram. The real FFT is a small recursive mixed-radix transform in
// double precision (radix = smallest prime factor), so any frame length works; the
// window, filterbank and mel projection are in float as the front end defines them.
#include "model_common/slaney_mel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>

#include "tensor/blas.h"

namespace model_common {
namespace {

using Complex = std::complex<double>;

// The lower bound of 1 matters because hop and nFft are later used as divisors and nMels sizes the
// edge table.
void requirePositive(int64_t value, const char* field) {
  if (value < 1)
    throw std::invalid_argument(std::string("SlaneyMelConfig: ") + field + " is " +
                                std::to_string(value) + " but must be at least 1.");
}

void validate(const SlaneyMelConfig& c) {
  requirePositive(c.sampleRate, "sampleRate");
  requirePositive(c.nFft, "nFft");
  requirePositive(c.hop, "hop");
  requirePositive(c.nMels, "nMels");
  if (c.win < 1 || c.win > c.nFft)
    throw std::invalid_argument("SlaneyMelConfig: win is " + std::to_string(c.win) +
                                " but must be between 1 and nFft (" + std::to_string(c.nFft) +
                                ").");
}

// Linear below 1000 Hz and logarithmic from there on, with both branches giving about 15 mel at
// the joint. 500 Hz maps to 500 / 66.666664, about 7.5 mel. melToHz uses the same constants, so a
// change to one must be mirrored in the other.
float hzToMel(float hz) {
  return hz >= 1000.0f ? 15.000001f + std::log(hz / 1000.0f) / 0.068751775f : hz / 66.666664f;
}

float melToHz(float mel) {
  return mel >= 15.000001f ? 1000.0f * std::exp((mel - 15.000001f) * 0.068751775f)
                           : mel * 66.666664f;
}

// Trial division from 2 upwards, so the result is prime for n > 1: 400 gives 2, 25 gives 5, and 7
// gives itself.
int64_t smallestFactor(int64_t n) {
  for (int64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return d;
  return n;
}

// Discrete Fourier transform of the n values in[0], in[stride], ... into out[0..n):
// out[k] = sum_j in[j·stride] · e^(-2πi·jk/n). `roots` holds e^(-2πi·j/N) for the full
// length N, and rootStep = N / n.
void fft(const Complex* in, int64_t stride, Complex* out, int64_t n,
         const std::vector<Complex>& roots, int64_t rootStep) {
  // Ends the recursion. Without it smallestFactor(1) = 1 would give m = 1 and the function would
  // call itself forever.
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const int64_t p = smallestFactor(n);
  const int64_t m = n / p;
  // Sub-transform r reads every p-th input from r and fills out[r·m .. r·m + m). For n = 6, p = 2
  // and m = 3, so the even inputs land in out[0..3) and the odd ones in out[3..6).
  for (int64_t r = 0; r < p; ++r)
    fft(in + r * stride, stride * p, out + r * m, m, roots, rootStep * p);
  // out[k + q·m] = sum_r e^(-2πi·r(k + q·m)/n) · sub_r[k], in place per k.
  std::vector<Complex> sub(p);
  for (int64_t k = 0; k < m; ++k) {
    // The outputs k + q·m occupy the same slots as these p inputs, so they are copied out before
    // being overwritten.
    for (int64_t r = 0; r < p; ++r) sub[r] = out[r * m + k];
    for (int64_t q = 0; q < p; ++q) {
      const int64_t index = k + q * m;
      Complex sum = 0;
      // Roots repeat with period n, so the reduced exponent times rootStep stays below N. With n =
      // N = 9, r = 2 and index = 8, 16 % 9 = 7 selects roots[7].
      for (int64_t r = 0; r < p; ++r) sum += sub[r] * roots[(r * index % n) * rootStep];
      out[index] = sum;
    }
  }
}

}  // namespace

std::vector<float> reflectPad(std::span<const float> samples, int64_t pad) {
  assert(!samples.empty() && pad >= 0);
  const int64_t n = int64_t(samples.size());
  // Clamping handles input shorter than the reflection: two samples a, b with pad 3 become b b b a
  // b a a a.
  const auto at = [&](int64_t i) { return samples[std::clamp<int64_t>(i, 0, n - 1)]; };
  std::vector<float> padded(n + 2 * pad);
  for (int64_t j = 0; j < pad; ++j) padded[j] = at(pad - j);
  std::copy(samples.begin(), samples.end(), padded.begin() + pad);
  for (int64_t k = 0; k < pad; ++k) padded[pad + n + k] = at(n - 2 - k);
  return padded;
}

std::vector<float> slaneyTriangles(std::span<const float> edgesHz, int64_t sampleRate,
                                   int64_t nFft) {
  assert(edgesHz.size() >= 3 && nFft >= 1);
  const int64_t bands = int64_t(edgesHz.size()) - 2;
  const int64_t bins = nFft / 2 + 1;
  std::vector<float> bank(bands * bins, 0.0f);
  for (int64_t b = 0; b < bands; ++b) {
    const float lower = edgesHz[b], centre = edgesHz[b + 1], upper = edgesHz[b + 2];
    // A peak of 2 / width gives the triangle unit area. Edges 100, 200, 300 Hz give a scale of
    // 0.01, so a bin at 150 Hz gets 0.5 · 0.01 = 0.005.
    const float scale = upper - lower <= 1e-12f ? 2e12f : 2.0f / (upper - lower);
    for (int64_t k = 0; k < bins; ++k) {
      const float f = float(sampleRate) * float(k) / float(nFft);
      if (f < lower || f > upper) continue;
      const float weight = f <= centre ? (f - lower) / std::max(centre - lower, 1e-12f)
                                       : (upper - f) / std::max(upper - centre, 1e-12f);
      bank[b * bins + k] = weight * scale;
    }
  }
  return bank;
}

std::vector<float> slaneyMelFilterbank(const SlaneyMelConfig& c) {
  validate(c);
  const float melLow = hzToMel(c.fmin);
  const float melHigh = hzToMel(c.fmax);
  // Edges are evenly spaced in mel, from fmin to fmax. Band b uses edges b to b + 2, so nMels
  // bands need two extra edges and neighbours overlap.
  std::vector<float> edges(c.nMels + 2);
  for (int64_t i = 0; i < c.nMels + 2; ++i)
    edges[i] = melToHz(melLow + (melHigh - melLow) * float(i) / float(c.nMels + 1));
  return slaneyTriangles(edges, c.sampleRate, c.nFft);
}

MelSpectrogram melSpec(std::span<const float> samples, const SlaneyMelConfig& c) {
  const std::vector<float> bank = slaneyMelFilterbank(c);  // validates c
  MelSpectrogram out;
  out.nMels = c.nMels;
  // Must precede reflectPad, which requires samples. The bank is already built, so an unusable
  // config throws even for empty input.
  if (samples.empty()) return out;

  const std::vector<float> padded = c.centerPad
                                        ? reflectPad(samples, c.nFft / 2)
                                        : std::vector<float>(samples.begin(), samples.end());
  const int64_t n = int64_t(padded.size());
  // Integer division truncates towards zero, so without this test a slightly short input could
  // still count as one frame and be read past its end.
  if (n < c.nFft) return out;
  // 1000 samples with nFft 400 and hop 160 give 600 / 160 + 1 = 4 frames; the last 120 samples
  // fill no frame and are dropped.
  const int64_t frames = (n - c.nFft) / c.hop + 1;
  const int64_t bins = c.nFft / 2 + 1;

  int64_t divisor = c.periodicHann ? c.win : c.win - 1;
  // Only a symmetric window of length 1 gets here with 0, which would divide by zero in
  // hannWindow.
  if (divisor < 2) divisor = 1;
  std::vector<float> window = hannWindow(c.win, divisor, 6.283185f);
  window.resize(c.nFft, 0.0f);  // left-aligned in the frame
  // One table for the full length serves all recursion levels and frames.
  std::vector<Complex> roots(c.nFft);
  for (int64_t j = 0; j < c.nFft; ++j)
    roots[j] = std::polar(1.0, -2.0 * std::numbers::pi * double(j) / double(c.nFft));

  std::vector<float> spectrum(frames * bins);
  std::vector<Complex> frame(c.nFft), transform(c.nFft);
  for (int64_t i = 0; i < frames; ++i) {
    for (int64_t j = 0; j < c.nFft; ++j) frame[j] = padded[i * c.hop + j] * window[j];
    fft(frame.data(), 1, transform.data(), c.nFft, roots, 1);
    // For real input the bins above nFft / 2 are conjugates of those below, so they add no
    // information.
    for (int64_t k = 0; k < bins; ++k) {
      const float magnitude = float(std::abs(transform[k]));
      spectrum[i * bins + k] = c.power == 1.0f ? magnitude : std::pow(magnitude, c.power);
    }
  }

  out.frames = frames;
  out.data.resize(frames * c.nMels);
  // energies (frames x nMels) = spectrum (frames x bins) · bankᵀ (bins x nMels)
  tensor::sgemm(true, frames, c.nMels, bins, 1.0f, spectrum.data(), bins, bank.data(), bins, 0.0f,
                out.data.data(), c.nMels);
  if (c.logMel)
    for (float& v : out.data) v = std::log(std::max(v, c.logFloor));
  return out;
}

tensor::Array melSpecArray(std::span<const float> samples, const SlaneyMelConfig& config) {
  const MelSpectrogram mel = melSpec(samples, config);
  tensor::Array out({mel.frames, mel.nMels}, tensor::Dtype::float32);
  std::copy(mel.data.begin(), mel.data.end(), out.data<float>());
  return out;
}

}  // namespace model_common
