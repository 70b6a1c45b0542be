#include "qwen3_asr/weight_loader.h"

#include <algorithm>
#include <cstdio>

#include "model_common/weight_appliers.h"

namespace qwen3_asr::WeightLoader {
namespace {

namespace fs = std::filesystem;
using model_common::WeightMap;
using namespace model_common::CommonWeightLoader;

void applyConv2dWeights(model_common::Conv2d& conv, const std::string& prefix,
                        const WeightMap& weights) {
  applyNamedWeights(conv, prefix, weights, {{".weight", "weight"}, {".bias", "bias"}});
}

void applyEmbedding(model_common::PreQuantizedEmbedding& e, const WeightMap& m) {
  applyQuantizedEmbeddingWeights(e, "embed_tokens", m);
}

void applyEmbedding(model_common::Embedding& e, const WeightMap& m) {
  applyEmbeddingWeights(e, "embed_tokens", m);
}

template <class Kind>
void applyDecoder(TextModel<Kind>& model, const WeightMap& m) {
  applyEmbedding(model.embedTokens(), m);
  applyRMSNormWeights(model.norm(), "norm", m);
  for (size_t i = 0; i < model.layers().size(); ++i) {
    auto& layer = *model.layers()[i];
    const std::string p = "layers." + std::to_string(i);
    auto& attention = layer.selfAttn();
    applyQuantizedLinearWeights(attention.qProj(), p + ".self_attn.q_proj", m);
    applyQuantizedLinearWeights(attention.kProj(), p + ".self_attn.k_proj", m);
    applyQuantizedLinearWeights(attention.vProj(), p + ".self_attn.v_proj", m);
    applyQuantizedLinearWeights(attention.oProj(), p + ".self_attn.o_proj", m);
    applyRMSNormWeights(attention.qNorm(), p + ".self_attn.q_norm", m);
    applyRMSNormWeights(attention.kNorm(), p + ".self_attn.k_norm", m);
    applyRMSNormWeights(layer.inputLayerNorm(), p + ".input_layernorm", m);
    applyRMSNormWeights(layer.postAttentionLayerNorm(), p + ".post_attention_layernorm", m);
    applyQuantizedLinearWeights(layer.mlp().gateProj(), p + ".mlp.gate_proj", m);
    applyQuantizedLinearWeights(layer.mlp().upProj(), p + ".mlp.up_proj", m);
    applyQuantizedLinearWeights(layer.mlp().downProj(), p + ".mlp.down_proj", m);
  }
}

}  // namespace

std::vector<fs::path> safetensorFiles(const fs::path& directory) {
  return safetensorFilesIn(directory);
}

WeightMap tensorsWithPrefix(const WeightMap& tensors, const std::string& prefix) {
  WeightMap selected;
  for (const auto& [name, array] : tensors) {
    if (name.starts_with(prefix)) selected.emplace(name.substr(prefix.size()), array);
  }
  return selected;
}

int64_t applyFilesWithPrefix(const fs::path& directory, const std::string& prefix,
                             bool announceFiles,
                             const std::function<void(const WeightMap&)>& apply) {
  const std::vector<fs::path> files = safetensorFiles(directory);
  if (announceFiles) std::printf("Found %zu safetensor files\n", files.size());
  int64_t total = 0;
  for (const fs::path& file : files) {
    if (announceFiles) std::printf("Loading: %s\n", file.filename().string().c_str());
    std::fflush(stdout);
    const WeightMap selected = tensorsWithPrefix(loadSafetensors(file), prefix);
    if (selected.empty()) continue;
    apply(selected);
    total += int64_t(selected.size());
  }
  return total;
}

void loadWeights(Qwen3AudioEncoder& encoder, const fs::path& directory) {
  const int64_t total = applyFilesWithPrefix(
      directory, "audio_tower.", /*announceFiles=*/true,
      [&](const WeightMap& weights) { applyAudioEncoderWeights(encoder, weights); });
  std::printf("Applied weights to audio encoder (%zu layers, %lld tensors)\n",
              encoder.layers().size(), static_cast<long long>(total));
  std::fflush(stdout);
}

void applyAudioEncoderWeights(Qwen3AudioEncoder& encoder, const WeightMap& weights) {
  applyConv2dWeights(encoder.conv2d1(), "conv2d1", weights);
  applyConv2dWeights(encoder.conv2d2(), "conv2d2", weights);
  applyConv2dWeights(encoder.conv2d3(), "conv2d3", weights);
  applyLinearWeights(encoder.convOut(), "conv_out", weights);
  applyLayerNormWeights(encoder.lnPost(), "ln_post", weights);
  applyLinearWeights(encoder.proj1(), "proj1", weights);
  applyLinearWeights(encoder.proj2(), "proj2", weights);
  for (size_t i = 0; i < encoder.layers().size(); ++i) {
    AudioEncoderLayer& layer = *encoder.layers()[i];
    const std::string p = "layers." + std::to_string(i);
    AudioSelfAttention& attention = layer.selfAttn();
    applyLinearWeights(attention.qProj(), p + ".self_attn.q_proj", weights);
    applyLinearWeights(attention.kProj(), p + ".self_attn.k_proj", weights);
    applyLinearWeights(attention.vProj(), p + ".self_attn.v_proj", weights);
    applyLinearWeights(attention.outProj(), p + ".self_attn.out_proj", weights);
    applyLayerNormWeights(layer.selfAttnLayerNorm(), p + ".self_attn_layer_norm", weights);
    applyLayerNormWeights(layer.finalLayerNorm(), p + ".final_layer_norm", weights);
    applyLinearWeights(layer.fc1(), p + ".fc1", weights);
    applyLinearWeights(layer.fc2(), p + ".fc2", weights);
  }
}

void loadTextDecoderWeights(QuantizedTextModel& decoder, const fs::path& directory) {
  const int64_t total = applyFilesWithPrefix(
      directory, "model.", /*announceFiles=*/false,
      [&](const WeightMap& weights) { applyTextDecoderWeights(decoder, weights); });
  std::printf("Applied weights to text decoder (%zu layers, %lld tensors)\n",
              decoder.layers().size(), static_cast<long long>(total));
  std::fflush(stdout);
}

void applyTextDecoderWeights(QuantizedTextModel& model, const model_common::WeightMap& weights) {
  applyDecoder(model, weights);
}

void applyTextDecoderWeights(FloatTextModel& model, const model_common::WeightMap& weights) {
  applyDecoder(model, weights);
}

}  // namespace qwen3_asr::WeightLoader
