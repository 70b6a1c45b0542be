/*
 * Encodes a log-mel spectrogram into audio token vectors, reusing what an EncoderCache still holds
 * from an earlier run. The frames are cut into chunks, and a chunk goes through the convolutions
 * only if its image differs from the cached one. Each window's chunks then pass through the
 * transformer layers in encodeWindow, and the window outputs are joined along the token axis. The
 * chunks must be brought up to date before the windows, because a window reads its chunks' cached
 * convolutions. The encoder's own state that grows between calls is the set of position tables,
 * keyed by length.
 */
#include "qwen3_asr/audio_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "model_common/sdpa.h"
#include "tensor/ops.h"

namespace qwen3_asr {
namespace {

using tensor::Array;

// Every convolution of the front end: 3 x 3 kernel, stride 2, padding 1.
constexpr int kKernel = 3, kStride = 2, kPadding = 1;
// Time and frequency shrink by this factor over the three convolutions.
constexpr int64_t kDownsampling = 8;

// Holds for a >= 0 and b > 0: ceilDiv(50, 8) = 57 / 8 = 7, and ceilDiv(0, 8) = 0, so an absent
// rest adds no token.
int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

AttentionWindows AttentionWindows::ofSize(int64_t size, int64_t tokens) {
  AttentionWindows windows{{0}};
  // The limit tokens + size lets exactly one end reach or pass tokens, and min cuts it back. Size
  // 4 over 10 tokens gives ends 4, 8, 12 and bounds 0, 4, 8, 10; over 8 tokens it gives 0, 4, 8
  // with no empty window after them. Zero tokens leave just the bound 0.
  for (int64_t end = size; end < tokens + size; end += size)
    windows.bounds.push_back(std::min(end, tokens));
  return windows;
}

Array AttentionWindows::mask() const {
  const int64_t n = bounds.back();
  // Labels each token with the index of its window, then compares the labels as a column against a
  // row. Bounds 0, 2, 3 give labels 0, 0, 1, so tokens 0 and 1 see each other and token 2 sees
  // itself alone.
  std::vector<int32_t> segment(size_t(n), 0);
  for (size_t w = 0; w + 1 < bounds.size(); ++w)
    std::fill(segment.begin() + bounds[w], segment.begin() + bounds[w + 1], int32_t(w));
  const Array s = tensor::array(segment, {n});
  return tensor::reshape(tensor::equal(tensor::reshape(s, {n, 1}), tensor::reshape(s, {1, n})),
                         {1, 1, n, n});
}

AudioSelfAttention::AudioSelfAttention(int64_t hiddenSize, int64_t numHeads)
    : numHeads_(numHeads),
      headDim_(hiddenSize / numHeads),
      scale_(1.0f / std::sqrt(float(hiddenSize / numHeads))),
      qProj_(hiddenSize, hiddenSize),
      kProj_(hiddenSize, hiddenSize),
      vProj_(hiddenSize, hiddenSize),
      outProj_(hiddenSize, hiddenSize) {
  registerModule("q_proj", &qProj_);
  registerModule("k_proj", &kProj_);
  registerModule("v_proj", &vProj_);
  registerModule("out_proj", &outProj_);
}

Array AudioSelfAttention::operator()(const Array& x, const AttentionWindows& windows) const {
  // Projecting works on each token alone, so it is done once for the whole sequence, before the
  // cut into windows.
  const Array q = qProj_(x), k = kProj_(x), v = vProj_(x);
  const int64_t hidden = x.shape(2);
  const auto& b = windows.bounds;
  // Runs of windows of equal length are attended as one batch of windows.
  std::vector<Array> parts;
  // With bounds 0, 4, 8, 10 the first pass finds two windows of length 4 and attends tokens 0 to 8
  // as a batch of 2; the second takes tokens 8 to 10 as a batch of 1. Runs are taken in order, so
  // the parts join back in token order.
  for (size_t first = 0; first + 1 < b.size();) {
    const int64_t length = b[first + 1] - b[first];
    size_t last = first + 1;
    while (last + 1 < b.size() && b[last + 1] - b[last] == length) ++last;
    const int64_t count = int64_t(last - first);
    const auto windowBatch = [&](const Array& a) {
      // The reshape moves the windows into the batch axis, which keeps them from attending to each
      // other without a mask. It works only for an x with batch size 1.
      return tensor::reshape(tensor::slice_axis(a, 1, b[first], b[last]), {count, length, hidden});
    };
    const Array attended = model_common::SDPA::multiHead(
        windowBatch(q), windowBatch(k), windowBatch(v), numHeads_, headDim_, scale_);
    parts.push_back(tensor::reshape(attended, {1, count * length, hidden}));
    first = last;
  }
  // An empty sequence has no window; its attention is as empty as q.
  if (parts.empty()) return outProj_(q);
  return outProj_(parts.size() == 1 ? parts[0] : tensor::concatenate(parts, 1));
}

// Scores all L x L token pairs at once, so its cost grows with the square of the sequence, unlike
// the windowed overload.
Array AudioSelfAttention::operator()(const Array& x, const Array& mask) const {
  return outProj_(model_common::SDPA::multiHead(qProj_(x), kProj_(x), vProj_(x), numHeads_,
                                                headDim_, scale_, mask));
}

AudioEncoderLayer::AudioEncoderLayer(int64_t hiddenSize, int64_t numHeads, int64_t ffnDim,
                                     float layerNormEps)
    : selfAttn_(hiddenSize, numHeads),
      selfAttnLayerNorm_(hiddenSize, layerNormEps),
      fc1_(hiddenSize, ffnDim),
      fc2_(ffnDim, hiddenSize),
      finalLayerNorm_(hiddenSize, layerNormEps) {
  registerModule("self_attn", &selfAttn_);
  registerModule("self_attn_layer_norm", &selfAttnLayerNorm_);
  registerModule("fc1", &fc1_);
  registerModule("fc2", &fc2_);
  registerModule("final_layer_norm", &finalLayerNorm_);
}

Array AudioEncoderLayer::operator()(const Array& x, const AttentionWindows& windows) const {
  const Array h = tensor::add(x, selfAttn_(selfAttnLayerNorm_(x), windows));
  return tensor::add(h, fc2_(tensor::gelu(fc1_(finalLayerNorm_(h)))));
}

Qwen3AudioEncoder::Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config)
    : config_(config),
      conv2d1_(1, config.downsampleHiddenSize, kKernel, kStride, kPadding),
      conv2d2_(config.downsampleHiddenSize, config.downsampleHiddenSize, kKernel, kStride,
               kPadding),
      conv2d3_(config.downsampleHiddenSize, config.downsampleHiddenSize, kKernel, kStride,
               kPadding),
      convOut_(config.convOutInputDim, config.dModel, /*bias=*/false),
      lnPost_(config.dModel, config.layerNormEps),
      proj1_(config.dModel, config.dModel),
      proj2_(config.dModel, config.outputDim) {
  registerModule("conv2d1", &conv2d1_);
  registerModule("conv2d2", &conv2d2_);
  registerModule("conv2d3", &conv2d3_);
  registerModule("conv_out", &convOut_);
  registerModule("ln_post", &lnPost_);
  registerModule("proj1", &proj1_);
  registerModule("proj2", &proj2_);
  for (int64_t i = 0; i < config.encoderLayers; ++i) {
    layers_.push_back(std::make_unique<AudioEncoderLayer>(
        config.dModel, config.encoderAttentionHeads, config.encoderFFNDim, config.layerNormEps));
  }
  registerModules("layers", layers_);
}

// Three convolutions each turn L frames into ceil(L / 2), which together is ceil(L / 8): 100, 50,
// 25, 13. Rounding happens per chunk, so with 100-frame chunks 250 frames give 2 * 13 + 7 = 33
// tokens, not ceil(250 / 8) = 32.
int64_t Qwen3AudioEncoder::outputLength(int64_t frames) const {
  const int64_t full = frames / chunkFrames(), rest = frames % chunkFrames();
  return full * ceilDiv(chunkFrames(), kDownsampling) + ceilDiv(rest, kDownsampling);
}

int64_t Qwen3AudioEncoder::windowTokens(int64_t frames) const {
  // An input shorter than one chunk is not padded to a full one, so its chunk has only as many
  // tokens as its own frames give.
  const int64_t chunkTokens = ceilDiv(std::min(frames, chunkFrames()), kDownsampling);
  return chunkTokens * chunksPerWindow();
}

int64_t Qwen3AudioEncoder::chunksPerWindow() const {
  // A window shorter than one chunk would cut chunks apart; one chunk is the least.
  return std::max<int64_t>(1, config_.nWindowInfer / chunkFrames());
}

AttentionWindows Qwen3AudioEncoder::attentionWindows(int64_t frames) const {
  return AttentionWindows::ofSize(windowTokens(frames), outputLength(frames));
}

Array Qwen3AudioEncoder::chunkImages(const Array& x, int64_t first, int64_t count,
                                     int64_t length) const {
  const int64_t bins = x.shape(0), frames = x.shape(1);
  // The end is capped at the input, and zeros fill the rest. For 250 frames, chunk 2 of length 100
  // takes frames 200 to 250 and 50 zero frames.
  const int64_t begin = first * chunkFrames(), end = std::min(frames, begin + count * length);
  Array part = tensor::slice_axis(x, 1, begin, end);
  if (count * length > end - begin) {
    const Array zeros = tensor::zeros({bins, count * length - (end - begin)}, x.dtype());
    part = tensor::concatenate({part, zeros}, 1);
  }
  // The split into chunks runs along time, inside each mel row, so the chunk axis has to be moved
  // to the front by a transpose; reshaping directly to [count, bins, length] would mix bins with
  // chunks.
  const Array byChunk = tensor::transpose(tensor::reshape(part, {bins, count, length}), {1, 0, 2});
  return tensor::reshape(byChunk, {count, bins, length, 1});
}

// The reference stays valid when later tables are added, since map entries do not move.
const Array& Qwen3AudioEncoder::positionTable(int64_t positions) {
  auto it = cachedPosEmbeddings_.find(positions);
  if (it == cachedPosEmbeddings_.end()) {
    it = cachedPosEmbeddings_
             .emplace(positions, tensor::astype(sinusoidalPositionTable(positions, config_.dModel),
                                                workingDtype()))
             .first;
  }
  return it->second;
}

Array Qwen3AudioEncoder::chunkConvolutions(const Array& image) const {
  Array h = tensor::gelu(conv2d1_(image));
  h = tensor::gelu(conv2d2_(h));
  h = tensor::gelu(conv2d3_(h));
  // [1, rows, P, channels] -> [1, P, channels * rows]: channel-major features.
  const int64_t positions = h.shape(2);
  // The order of channels before rows fixes which input of convOut_ each feature meets, so it must
  // agree with the layout its weights expect.
  return tensor::reshape(tensor::transpose(h, {0, 2, 3, 1}), {1, positions, -1});
}

Array Qwen3AudioEncoder::encodeWindow(const std::vector<const Array*>& convolutions,
                                      int64_t tokens) {
  std::vector<Array> parts;
  for (const Array* c : convolutions) parts.push_back(*c);
  const auto count = int64_t(parts.size());
  const int64_t positions = parts[0].shape(1);
  // The table has batch size 1 and broadcasts over the chunks, so positions restart at 0 in each.
  // The chunks must have equal position counts to be concatenated along axis 0.
  Array h = tensor::add(convOut_(parts.size() == 1 ? parts[0] : tensor::concatenate(parts, 0)),
                        positionTable(positions));
  // Every chunk but the input's last is full, so the kept positions are a prefix.
  h = tensor::slice_axis(tensor::reshape(h, {1, count * positions, config_.dModel}), 1, 0, tokens);
  // One window covering all the tokens: the caller has already cut the sequence, so attention here
  // is unrestricted.
  const AttentionWindows window = AttentionWindows::ofSize(tokens, tokens);
  for (const auto& layer : layers_) h = (*layer)(h, window);
  h = lnPost_(tensor::squeeze(h, 0));
  return proj2_(tensor::gelu(proj1_(h)));
}

namespace {

// Whether two arrays hold the same bytes in the same shape and dtype.
bool sameContents(const Array& a, const Array& b) {
  // The checks on dtype and shape must come first, since they make a.nbytes() a valid length for
  // both buffers. The comparison is of bits, so 0.0 and -0.0 count as different, which costs only
  // a recomputation.
  return a.dtype() == b.dtype() && a.shape() == b.shape() &&
         std::memcmp(a.raw_data(), b.raw_data(), a.nbytes()) == 0;
}

}  // namespace

std::vector<uint64_t> EncoderCache::versions() const {
  std::vector<uint64_t> out;
  for (const Window& w : windows) out.push_back(w.version);
  return out;
}

int64_t EncoderCache::rowsUnchangedSince(const std::vector<uint64_t>& before) const {
  int64_t rows = 0;
  for (size_t w = 0; w < std::min(windows.size(), before.size()); ++w) {
    // Stops at the first mismatch even if later windows match, because the result counts a prefix
    // of rows. Versions 1, 2, 3 against an earlier 1, 4, 3 give the rows of window 0 alone.
    if (windows[w].version != before[w]) break;
    rows += windows[w].output.shape(0);
  }
  return rows;
}

Array Qwen3AudioEncoder::operator()(const Array& features) {
  EncoderCache cache;
  return (*this)(features, cache);
}

Array Qwen3AudioEncoder::operator()(const Array& features, EncoderCache& cache,
                                    const std::function<void()>& beforeEachPiece) {
  const tensor::Dtype dtype = workingDtype();
  const int64_t frames = features.shape(2);
  // These counters describe one call and restart here; windowsComputed is left alone, even for an
  // empty input, so that a version is not given out twice.
  cache.chunksEncoded = cache.windowsEncoded = 0;
  if (frames == 0) {
    cache.chunks.clear();
    cache.windows.clear();
    return tensor::zeros({0, config_.outputDim}, dtype);
  }
  const Array x = tensor::astype(tensor::squeeze(tensor::slice_axis(features, 0, 0, 1), 0), dtype);

  // Each chunk's convolutions see only its own image, and each window attends only to its
  // own chunks, so both are computed one at a time, the same way whatever else the input
  // holds: a chunk whose image is unchanged keeps its convolutions, and a window none of
  // whose chunks changed keeps its output.
  const int64_t chunks = ceilDiv(frames, chunkFrames());
  // With several chunks all are padded to the full length, so their convolutions have equal
  // shapes. A lone chunk keeps its own length, and its image changes shape as the input grows,
  // which forces it to be computed again.
  const int64_t length = chunks > 1 ? chunkFrames() : frames;
  const int64_t perWindow = chunksPerWindow();
  const int64_t windows = ceilDiv(chunks, perWindow);
  // Resizing keeps the leading entries for reuse, drops those past a shorter input's end and adds
  // empty ones for a longer input.
  cache.chunks.resize(size_t(chunks));
  cache.windows.resize(size_t(windows));
  std::vector<bool> changed(static_cast<size_t>(chunks));
  for (int64_t c = 0; c < chunks; ++c) {
    EncoderCache::Chunk& chunk = cache.chunks[size_t(c)];
    const Array image = chunkImages(x, c, 1, length);
    changed[size_t(c)] = chunk.image.size() == 0 || !sameContents(chunk.image, image);
    if (!changed[size_t(c)]) continue;
    // The chunk's window is stale from here on, even if this encoding is cut short.
    cache.windows[size_t(c / perWindow)].chunks = 0;
    if (beforeEachPiece) beforeEachPiece();
    // The convolutions finish before the assignment, so if they throw, the entry still pairs the
    // old image with its old result and the chunk is found changed next time.
    chunk = {image, chunkConvolutions(image)};
    ++cache.chunksEncoded;
  }
  std::vector<Array> outputs;
  for (int64_t w = 0; w < windows; ++w) {
    const int64_t first = w * perWindow, count = std::min(perWindow, chunks - first);
    EncoderCache::Window& window = cache.windows[size_t(w)];
    // The count matters beyond the changed flags. A call cut short may have stored new chunks that
    // now compare equal, but their window was left at 0 chunks. An input shortened by whole chunks
    // changes no image, yet its last window has fewer of them.
    const bool kept = window.chunks == count &&
                      std::none_of(changed.begin() + first, changed.begin() + first + count,
                                   [](bool c) { return c; });
    if (!kept) {
      if (beforeEachPiece) beforeEachPiece();
      std::vector<const Array*> convolutions;
      for (int64_t c = first; c < first + count; ++c)
        convolutions.push_back(&cache.chunks[size_t(c)].convolutions);
      // Frames this window really holds, without padding. With 100-frame chunks, 8 per window and
      // 1050 frames, window 1 has 1050 - 800 = 250 frames, hence 33 tokens out of 3 * 13 = 39
      // positions.
      const int64_t windowFrames =
          std::min(frames, (first + count) * chunkFrames()) - first * chunkFrames();
      // Braced values are evaluated left to right, so the version is taken only after the layers
      // have succeeded.
      window = {count, encodeWindow(convolutions, outputLength(windowFrames)),
                ++cache.windowsComputed};
      ++cache.windowsEncoded;
    }
    outputs.push_back(window.output);
  }
  return outputs.size() == 1 ? outputs[0] : tensor::concatenate(outputs, 0);
}

Array sinusoidalPositionTable(int64_t positions, int64_t width) {
  const int64_t half = width / 2;
  // Spaces the rates geometrically from 1 at i = 0 to 1/10000 at i = half - 1; the divisor needs a
  // width of at least 4. For width 4, row 1 is sin(1), sin(0.0001), cos(1), cos(0.0001). An odd
  // width leaves its last column zero.
  const float increment = -std::log(10000.0f) / float(half - 1);
  Array table = tensor::zeros({1, positions, width});
  float* out = table.data<float>();
  for (int64_t p = 0; p < positions; ++p) {
    for (int64_t i = 0; i < half; ++i) {
      const float angle = float(p) * std::exp(float(i) * increment);
      out[p * width + i] = std::sin(angle);
      out[p * width + half + i] = std::cos(angle);
    }
  }
  return table;
}

}  // namespace qwen3_asr
