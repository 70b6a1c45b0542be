// The audio encoder: log-mel features [1, 128, T] in, audio token vectors [N, outputDim]
// out. The spectrogram is cut into chunks of 2 * nWindow frames that pass a three-layer
// stride-2 convolution front end together, get a sinusoidal position table that restarts
// in every chunk, and are joined into one sequence (padding positions dropped); a stack of
// pre-norm transformer layers attends within windows of nWindowInfer frames; a final layer
// norm and a two-layer projection with exact GELU give the output.
//
// The tree's parameter paths are the checkpoint's names below "audio_tower." ("conv2d1",
// "conv_out", "layers.3.self_attn.q_proj", ...); weight_loader.h fills them. The encoder
// computes in the dtype of conv_out's weight (float32, bfloat16 or float16): the features
// and the position table are converted to it and every result is rounded to it. Each
// chunk's convolutions and each window's layers are computed on their own, so that long
// inputs take memory bounded whatever their length, and a growing input (EncoderCache)
// computes only what changed, with the same values as encoding it whole.
//
// Thread-safety: a filled tree may be read by several threads, but the encoder call
// caches position tables without a lock, so calls on one encoder must not overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "model_common/layers.h"
#include "model_common/module.h"
#include "qwen3_asr/configuration.h"
#include "tensor/array.h"

namespace qwen3_asr {

// The attention windows of a sequence: consecutive token ranges [bounds[i], bounds[i+1])
// that cover it; a token attends exactly to the tokens of its own window.
struct AttentionWindows {
  std::vector<int64_t> bounds;  // 0, S, 2S, ..., N

  // Windows of `size` tokens over `tokens` tokens, the last one shorter when size does
  // not divide tokens. REQUIRES: size >= 1, tokens >= 0.
  static AttentionWindows ofSize(int64_t size, int64_t tokens);
  // The equivalent boolean [1, 1, N, N] mask: true where both tokens share a window.
  tensor::Array mask() const;
};

// Multi-head self-attention with four biased projections "q_proj", "k_proj", "v_proj",
// "out_proj" (hidden -> hidden) and head width hidden / heads.
class AudioSelfAttention : public model_common::Module {
 public:
  AudioSelfAttention(int64_t hiddenSize, int64_t numHeads);

  // x [1, L, hidden] attending within each window: [1, L, hidden]. Each window is computed
  // on its own (the full windows as one batch), never through an L x L mask.
  tensor::Array operator()(const tensor::Array& x, const AttentionWindows& windows) const;
  // The same with a boolean mask that broadcasts to [1, heads, L, L] (true = may attend).
  tensor::Array operator()(const tensor::Array& x, const tensor::Array& mask) const;

  int64_t numHeads() const { return numHeads_; }
  int64_t headDim() const { return headDim_; }
  float scale() const { return scale_; }
  model_common::Linear& qProj() { return qProj_; }
  model_common::Linear& kProj() { return kProj_; }
  model_common::Linear& vProj() { return vProj_; }
  model_common::Linear& outProj() { return outProj_; }

 private:
  int64_t numHeads_, headDim_;
  float scale_;
  model_common::Linear qProj_, kProj_, vProj_, outProj_;
};

// Pre-norm transformer layer: h = x + attention(norm(x)); h + fc2(gelu(fc1(norm(h)))).
// Children "self_attn", "self_attn_layer_norm", "fc1", "fc2", "final_layer_norm".
class AudioEncoderLayer : public model_common::Module {
 public:
  AudioEncoderLayer(int64_t hiddenSize, int64_t numHeads, int64_t ffnDim, float layerNormEps);

  // x [1, L, hidden] -> [1, L, hidden], attention within `windows`.
  tensor::Array operator()(const tensor::Array& x, const AttentionWindows& windows) const;

  AudioSelfAttention& selfAttn() { return selfAttn_; }
  model_common::LayerNorm& selfAttnLayerNorm() { return selfAttnLayerNorm_; }
  model_common::Linear& fc1() { return fc1_; }
  model_common::Linear& fc2() { return fc2_; }
  model_common::LayerNorm& finalLayerNorm() { return finalLayerNorm_; }

 private:
  AudioSelfAttention selfAttn_;
  model_common::LayerNorm selfAttnLayerNorm_;
  model_common::Linear fc1_, fc2_;
  model_common::LayerNorm finalLayerNorm_;
};

// What one encoding of a growing input leaves for the next encoding of the same input:
// each chunk's image and convolutions, and each window's output. Belongs to one input.
struct EncoderCache {
  struct Chunk {
    tensor::Array image;         // [1, melBins, length, 1] in the working dtype
    tensor::Array convolutions;  // [1, positions, convOutInputDim]
  };
  struct Window {
    int64_t chunks = 0;    // chunks it was encoded from
    tensor::Array output;  // [tokens, outputDim]
    uint64_t version = 0;  // which of the cache's window computations made `output`
  };
  std::vector<Chunk> chunks;
  std::vector<Window> windows;
  int64_t chunksEncoded = 0, windowsEncoded = 0;  // computed by the last encoding
  uint64_t windowsComputed = 0;                   // by all encodings: the last version given

  // The versions of the windows as they are now.
  std::vector<uint64_t> versions() const;
  // Output rows of the leading windows whose output is still the one they had when
  // `versions` was taken (rows up to the first window computed since, or missing).
  int64_t rowsUnchangedSince(const std::vector<uint64_t>& versions) const;
};

class Qwen3AudioEncoder : public model_common::Module {
 public:
  // Builds the tree with placeholder parameters (zeros; norm weights ones); reads no file.
  explicit Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config);

  // features [1, melBins, T] (any float dtype; only the first batch element is read) ->
  // [outputLength(T), outputDim] in the working dtype. T = 0 gives [0, outputDim].
  tensor::Array operator()(const tensor::Array& features);
  // The same values, computing only the chunks whose image `cache` does not hold and the
  // windows holding such a chunk, and leaving this input's chunks and windows in it.
  // beforeEachPiece, when given, is called before each chunk's convolutions and each
  // window's layers are computed; what it throws ends the encoding, and the cache keeps the
  // pieces finished before. REQUIRES: the cache is empty or was filled by this encoder.
  tensor::Array operator()(const tensor::Array& features, EncoderCache& cache,
                           const std::function<void()>& beforeEachPiece = {});

  // Audio tokens for T frames: tokens per full chunk (13 for 100-frame chunks) for each
  // full chunk, plus ceil(rest / 8) for a shorter last one.
  int64_t outputLength(int64_t frames) const;
  // The attention windows of the tokens of T frames (T >= 1).
  AttentionWindows attentionWindows(int64_t frames) const;
  // The dtype the encoder computes in: conv_out's weight's.
  tensor::Dtype workingDtype() const { return convOut_.weight().dtype(); }

  const Qwen3AudioEncoderConfig& config() const { return config_; }
  // Position tables [1, P, dModel] in the working dtype, by position count P, as computed
  // so far.
  const std::map<int64_t, tensor::Array>& cachedPosEmbeddings() const {
    return cachedPosEmbeddings_;
  }

  model_common::Conv2d& conv2d1() { return conv2d1_; }
  model_common::Conv2d& conv2d2() { return conv2d2_; }
  model_common::Conv2d& conv2d3() { return conv2d3_; }
  model_common::Linear& convOut() { return convOut_; }
  model_common::LayerNorm& lnPost() { return lnPost_; }
  model_common::Linear& proj1() { return proj1_; }
  model_common::Linear& proj2() { return proj2_; }
  const std::vector<std::unique_ptr<AudioEncoderLayer>>& layers() const { return layers_; }

 private:
  int64_t chunkFrames() const { return 2 * config_.nWindow; }
  int64_t chunksPerWindow() const;
  // Tokens of one attention window for an input of T frames.
  int64_t windowTokens(int64_t frames) const;
  // Chunks [first, first + count) of x [melBins, T] as images [count, melBins, length, 1],
  // zero-padded to `length` frames.
  tensor::Array chunkImages(const tensor::Array& x, int64_t first, int64_t count,
                            int64_t length) const;
  // The front end's convolutions of one chunk image [1, melBins, length, 1]:
  // [1, positions, convOutInputDim].
  tensor::Array chunkConvolutions(const tensor::Array& image) const;
  // The audio tokens [tokens, outputDim] of one attention window, from its chunks'
  // convolutions (the first `tokens` positions are kept).
  tensor::Array encodeWindow(const std::vector<const tensor::Array*>& convolutions,
                             int64_t tokens);
  // The cached position table for P positions, computing it on first use.
  const tensor::Array& positionTable(int64_t positions);

  Qwen3AudioEncoderConfig config_;
  std::map<int64_t, tensor::Array> cachedPosEmbeddings_;
  model_common::Conv2d conv2d1_, conv2d2_, conv2d3_;
  model_common::Linear convOut_;
  model_common::LayerNorm lnPost_;
  model_common::Linear proj1_, proj2_;
  std::vector<std::unique_ptr<AudioEncoderLayer>> layers_;
};

// The sinusoidal table [1, positions, width] in float32: for p and i < width / 2 with
// inc = -ln(10000) / (width / 2 - 1), column i holds sin(p * exp(i * inc)) and column
// width / 2 + i the cosine.
tensor::Array sinusoidalPositionTable(int64_t positions, int64_t width);

}  // namespace qwen3_asr
