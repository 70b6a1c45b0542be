/*
 * Turns mel features into audio embeddings with scalar loops that can be checked by hand against a
 * faster encoder. The frames are cut into chunks that go through three convolutions and a
 * projection as separate images, get position values, and are then joined into one sequence
 * without their padding. Attention layers and two final projections work on that sequence. Sums
 * are built in double and then rounded to the working dtype. The checkpoint is held by reference
 * and must outlive the object.
 */
#include "reference_encoder.h"

#include <algorithm>
#include <cmath>

#include "tensor/ops.h"

namespace qwen3_asr::testing {
namespace {

// Uses erf, not the tanh approximation: gelu(1) is about 0.841. Large positive inputs pass almost
// unchanged and large negative ones go to zero.
float gelu(float x) { return 0.5f * x * (1.0f + std::erf(x / std::sqrt(2.0f))); }

}  // namespace

ReferenceEncoder::ReferenceEncoder(const model_common::WeightMap& checkpoint,
                                   const Qwen3AudioEncoderConfig& config, tensor::Dtype dtype)
    : checkpoint_(checkpoint), config_(config), dtype_(dtype) {}

std::vector<float> ReferenceEncoder::weight(const std::string& name) const {
  // Adds the prefix, so callers pass names without "audio_tower.". The values are fetched anew on
  // each call.
  return checkpoint_.at("audio_tower." + name).to_vector<float>();
}

std::vector<float> ReferenceEncoder::round(Vec v) const {
  const int64_t n = int64_t(v.size());
  return tensor::astype(tensor::array(v, {n}), dtype_).to_vector<float>();
}

std::vector<float> ReferenceEncoder::linear(const Vec& x, int64_t rows, const std::string& name,
                                            bool bias) const {
  const Vec w = weight(name + ".weight");
  const Vec b = bias ? weight(name + ".bias") : Vec();
  // Both widths follow from the sizes: 6 input values in 2 rows give in = 3, and 12 weights then
  // give out = 4. rows must be positive and divide the input evenly.
  const int64_t in = int64_t(x.size()) / rows, out = int64_t(w.size()) / in;
  Vec y(size_t(rows * out));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t o = 0; o < out; ++o) {
      // The bias joins the double sum, so a linear step is rounded once, unlike a convolution,
      // which rounds before and after its bias.
      double sum = bias ? b[o] : 0.0;
      for (int64_t i = 0; i < in; ++i) sum += double(x[r * in + i]) * w[o * in + i];
      y[r * out + o] = float(sum);
    }
  }
  return round(y);
}

std::vector<float> ReferenceEncoder::layerNorm(const Vec& x, int64_t rows,
                                               const std::string& name) const {
  const Vec w = weight(name + ".weight"), b = weight(name + ".bias");
  const int64_t d = int64_t(w.size());
  Vec y(x.size());
  for (int64_t r = 0; r < rows; ++r) {
    double mean = 0, variance = 0;
    for (int64_t i = 0; i < d; ++i) mean += x[r * d + i];
    mean /= double(d);
    for (int64_t i = 0; i < d; ++i) variance += (x[r * d + i] - mean) * (x[r * d + i] - mean);
    // Divides by d, not d - 1, and the epsilon goes inside the root. A row (1, 3) has mean 2 and
    // variance 1 and becomes about (-1, 1) before weight and bias.
    variance /= double(d);
    for (int64_t i = 0; i < d; ++i) {
      y[r * d + i] =
          float((x[r * d + i] - mean) / std::sqrt(variance + config_.layerNormEps) * w[i] + b[i]);
    }
  }
  return round(y);
}

std::vector<float> ReferenceEncoder::convGelu(const Vec& x, int64_t n, int64_t& h, int64_t& w,
                                              int64_t cin, const std::string& name) const {
  const Vec kernel = weight(name + ".weight"), bias = weight(name + ".bias");
  const int64_t cout = int64_t(bias.size());
  // Halves each side, rounding up: 128 bins become 64, 32 and 16 over three calls, and 100 frames
  // become 50, 25 and 13.
  const int64_t ho = (h + 1) / 2, wo = (w + 1) / 2;
  Vec sums(size_t(n * ho * wo * cout));
  for (int64_t b = 0; b < n; ++b)
    for (int64_t y = 0; y < ho; ++y)
      for (int64_t xo = 0; xo < wo; ++xo)
        for (int64_t o = 0; o < cout; ++o) {
          double sum = 0;
          for (int64_t i = 0; i < 3; ++i)
            for (int64_t j = 0; j < 3; ++j) {
              // The kernel is centred on input position 2 * y, so output row 0 reads rows -1, 0
              // and 1. Positions outside the image are skipped, which equals padding with zeros.
              const int64_t yi = 2 * y - 1 + i, xi = 2 * xo - 1 + j;
              if (yi < 0 || yi >= h || xi < 0 || xi >= w) continue;
              for (int64_t c = 0; c < cin; ++c)
                sum += double(x[((b * h + yi) * w + xi) * cin + c]) *
                       kernel[((o * 3 + i) * 3 + j) * cin + c];
            }
          sums[((b * ho + y) * wo + xo) * cout + o] = float(sum);
        }
  // The sum is rounded before the bias is added and again afterwards, as two separate operations
  // would do. Channels are the last axis, so i % cout picks the right bias.
  sums = round(sums);
  for (size_t i = 0; i < sums.size(); ++i) sums[i] += bias[i % size_t(cout)];
  sums = round(sums);
  for (float& v : sums) v = gelu(v);
  // h and w are also outputs: the next convolution needs the new size. They change only here,
  // after the loops that index with the old one.
  h = ho;
  w = wo;
  return round(sums);
}

std::vector<float> ReferenceEncoder::attention(const Vec& x, int64_t rows,
                                               const std::vector<int>& segment,
                                               const std::string& prefix) const {
  const Vec q = linear(x, rows, prefix + ".q_proj"), k = linear(x, rows, prefix + ".k_proj"),
            v = linear(x, rows, prefix + ".v_proj");
  const int64_t d = config_.dModel, heads = config_.encoderAttentionHeads, hd = d / heads;
  const double scale = 1.0 / std::sqrt(double(hd));
  Vec out(size_t(rows * d));
  std::vector<double> scores(static_cast<size_t>(rows));
  for (int64_t head = 0; head < heads; ++head)
    for (int64_t a = 0; a < rows; ++a) {
      // Subtracting the highest score before exp makes the largest term 1, so nothing overflows. A
      // row shares a segment with itself, so total is at least 1.
      double top = -1e300, total = 0;
      for (int64_t b = 0; b < rows; ++b) {
        // Scores of other segments are left over from earlier rows. The loops below repeat this
        // test so that they never read them.
        if (segment[a] != segment[b]) continue;
        double dot = 0;
        for (int64_t i = 0; i < hd; ++i)
          dot += double(q[a * d + head * hd + i]) * k[b * d + head * hd + i];
        scores[b] = dot * scale;
        top = std::max(top, scores[b]);
      }
      for (int64_t b = 0; b < rows; ++b)
        if (segment[a] == segment[b]) total += (scores[b] = std::exp(scores[b] - top));
      for (int64_t i = 0; i < hd; ++i) {
        double sum = 0;
        for (int64_t b = 0; b < rows; ++b)
          if (segment[a] == segment[b]) sum += scores[b] / total * v[b * d + head * hd + i];
        out[a * d + head * hd + i] = float(sum);
      }
    }
  return linear(round(out), rows, prefix + ".out_proj");
}

std::vector<float> ReferenceEncoder::encode(const Vec& features, int64_t frames,
                                            int64_t* tokens) const {
  const int64_t bins = 128, chunk = 2 * config_.nWindow, channels = config_.downsampleHiddenSize;
  const int64_t d = config_.dModel;
  const Vec input = round(features);
  // Rounds up, so a short last chunk counts: with chunk = 100, 250 frames give n = 3 and lengths
  // 100, 100 and 50. A single chunk is only as wide as its frames and needs no padding. frames
  // must be at least 1.
  const int64_t n = (frames + chunk - 1) / chunk;
  const int64_t lmax = n > 1 ? chunk : frames;
  // Images [n, bins, lmax, 1], zero after each chunk's end.
  Vec images(size_t(n * bins * lmax), 0.0f);
  std::vector<int64_t> lengths;
  for (int64_t c = 0; c < n; ++c) {
    lengths.push_back(std::min(chunk, frames - c * chunk));
    for (int64_t m = 0; m < bins; ++m)
      for (int64_t t = 0; t < lengths.back(); ++t)
        images[(c * bins + m) * lmax + t] = input[m * frames + c * chunk + t];
  }
  int64_t h = bins, w = lmax;
  Vec x = convGelu(images, n, h, w, 1, "conv2d1");
  x = convGelu(x, n, h, w, channels, "conv2d2");
  x = convGelu(x, n, h, w, channels, "conv2d3");
  // [n, rows h, positions w, channels] -> [n, w, channels * h + row].
  Vec flat(x.size());
  // The frequency row varies fastest within each channel, the order conv_out's weights expect.
  // With 128 bins h is 16, so 8 channels give 128 inputs per position.
  for (int64_t b = 0; b < n; ++b)
    for (int64_t f = 0; f < h; ++f)
      for (int64_t p = 0; p < w; ++p)
        for (int64_t c = 0; c < channels; ++c)
          flat[((b * w + p) * channels + c) * h + f] = x[((b * h + f) * w + p) * channels + c];
  Vec hidden = linear(flat, n * w, "conv_out", /*bias=*/false);
  Vec table(size_t(w * d));
  const int64_t half = d / 2;
  for (int64_t p = 0; p < w; ++p)
    for (int64_t i = 0; i < half; ++i) {
      // The rates fall from 1 to 1/10000 over the first half of the width, so half must be greater
      // than 1. Sines fill the first half and cosines the second; position 0 is all zeros, then
      // all ones.
      const float angle = float(p) * std::exp(float(i) * (-std::log(10000.0f) / float(half - 1)));
      table[p * d + i] = std::sin(angle);
      table[p * d + half + i] = std::cos(angle);
    }
  table = round(table);
  // The table covers one chunk, and the modulo starts it again at position 0 for the next.
  for (size_t i = 0; i < hidden.size(); ++i) hidden[i] += table[i % table.size()];
  hidden = round(hidden);

  // Kept positions chunk by chunk, and the segment numbers of the window mask.
  Vec kept;
  int64_t vmax = 0;
  for (int64_t c = 0; c < n; ++c) {
    // The length divided by 8 and rounded up, which equals three halvings that round up: 100
    // frames keep 13 positions, 50 keep 7. Positions past that come from padding and are dropped.
    const int64_t valid = (lengths[size_t(c)] - 1) / 8 + 1;
    vmax = std::max(vmax, valid);
    kept.insert(kept.end(), hidden.begin() + c * w * d, hidden.begin() + (c * w + valid) * d);
  }
  const int64_t rows = int64_t(kept.size()) / d;
  // A window spans a whole number of full chunks. With chunk = 100, nWindowInfer = 800 and vmax =
  // 13 it is 104 rows, so row 103 is in segment 0 and row 104 in segment 1. nWindowInfer must be
  // at least chunk, or the division below would be by zero.
  const int64_t window = vmax * (config_.nWindowInfer / chunk);
  std::vector<int> segment(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) segment[size_t(i)] = int(i / window);

  for (int64_t layer = 0; layer < config_.encoderLayers; ++layer) {
    const std::string p = "layers." + std::to_string(layer);
    // The norm is applied to the input of attention alone; the sum below adds the result to the
    // unnormalized rows. The feed-forward half does the same with its own norm.
    const Vec a = attention(layerNorm(kept, rows, p + ".self_attn_layer_norm"), rows, segment,
                            p + ".self_attn");
    for (size_t i = 0; i < kept.size(); ++i) kept[i] += a[i];
    kept = round(kept);
    Vec f = linear(layerNorm(kept, rows, p + ".final_layer_norm"), rows, p + ".fc1");
    for (float& v : f) v = gelu(v);
    f = linear(round(f), rows, p + ".fc2");
    for (size_t i = 0; i < kept.size(); ++i) kept[i] += f[i];
    kept = round(kept);
  }
  // The final norm and proj1 with GELU keep the row count, and proj2 sets the output width. That
  // count is what the caller gets in *tokens.
  Vec out = linear(layerNorm(kept, rows, "ln_post"), rows, "proj1");
  for (float& v : out) v = gelu(v);
  *tokens = rows;
  return linear(round(out), rows, "proj2");
}

}  // namespace qwen3_asr::testing
