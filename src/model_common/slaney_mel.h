// A generic mel-spectrogram front end: Hann-windowed frames, real FFT magnitudes (raised
// to a power), Slaney mel scale with Slaney area normalisation, optional natural log.
// Stateless free functions; safe to call from any thread.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "tensor/array.h"

namespace model_common {

// Every field must be given; there are no defaults.
struct SlaneyMelConfig {
  int64_t sampleRate;  // Hz
  int64_t nFft;        // FFT length and frame length
  int64_t hop;         // frame step in samples
  int64_t win;         // Hann window length, 1..nFft, left-aligned in the frame
  int64_t nMels;       // mel bands
  float fmin;          // lowest band edge, Hz
  float fmax;          // highest band edge, Hz
  float power;         // exponent applied to the magnitude spectrum (2 gives power)
  bool logMel;         // return ln(max(energy, logFloor)) instead of the energy
  float logFloor;      // lower clamp before the log; ignored without logMel
  bool centerPad;      // reflect-pad nFft / 2 samples on both ends
  bool periodicHann;   // periodic (true) or symmetric Hann window
};

// A spectrogram in plain memory, frame-major: band b of frame i is data[i * nMels + b].
struct MelSpectrogram {
  std::vector<float> data;
  int64_t frames = 0;
  int64_t nMels = 0;
};

// `samples` with `pad` values added on each side by reflection about the edge samples,
// which are not repeated (x[pad], ..., x[1] on the left; x[n-2], x[n-3], ... on the
// right). Where the input is too short to reflect that far, the edge samples repeat.
// REQUIRES: !samples.empty(), pad >= 0.
std::vector<float> reflectPad(std::span<const float> samples, int64_t pad);

// The first `length` values of a Hann window, w[i] = 0.5 * (1 - cos(twoPi * i / divisor)),
// computed in T: periodic when divisor is the length, symmetric when it is length - 1.
// Each front end passes 2π as the constant of its own precision.
template <std::floating_point T>
std::vector<T> hannWindow(int64_t length, int64_t divisor, T twoPi) {
  std::vector<T> window(length);
  for (int64_t i = 0; i < length; ++i)
    window[i] = T(0.5) * (T(1) - std::cos(twoPi * T(i) / T(divisor)));
  return window;
}

// The area-normalised triangles of a Slaney filterbank, given its band edges in Hz: band b
// rises from edgesHz[b] to 1 at edgesHz[b + 1] and falls to 0 at edgesHz[b + 2], scaled by
// 2 / (edgesHz[b + 2] - edgesHz[b]) (by 2e12 when that width is at most 1e-12). Bin k of
// the nFft / 2 + 1 bins lies at sampleRate * k / nFft Hz. Returns (edgesHz.size() - 2) x
// (nFft / 2 + 1) weights, band-major, in float. REQUIRES: edgesHz.size() >= 3, nFft >= 1.
std::vector<float> slaneyTriangles(std::span<const float> edgesHz, int64_t sampleRate,
                                   int64_t nFft);

// The Slaney mel filterbank of `config`, nMels x (nFft / 2 + 1), band-major, in float.
// Throws std::invalid_argument naming the field when the sizes in `config` are unusable.
std::vector<float> slaneyMelFilterbank(const SlaneyMelConfig& config);

// Mel spectrogram of `samples`: (n - nFft) / hop + 1 frames of nMels values, n being
// the (padded) length. Input shorter than one frame gives zero frames; with centerPad,
// input too short to reflect repeats its edge samples. Throws std::invalid_argument
// when the sizes in `config` are unusable.
MelSpectrogram melSpec(std::span<const float> samples, const SlaneyMelConfig& config);

// The same values as melSpec as a float32 array [frames, nMels].
tensor::Array melSpecArray(std::span<const float> samples, const SlaneyMelConfig& config);

}  // namespace model_common
