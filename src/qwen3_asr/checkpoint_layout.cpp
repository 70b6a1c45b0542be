#include "qwen3_asr/checkpoint_layout.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model_common/weight_appliers.h"

namespace qwen3_asr {
namespace {

using tensor::Dtype;
using tensor::Shape;
using Entry = tensor::SafetensorsWriter::Entry;

constexpr std::string_view kEncoderPrefix = "audio_tower.";

std::vector<Entry> encoderLayout(const Qwen3AudioEncoderConfig& c, Dtype dtype) {
  const int64_t d = c.dModel, f = c.encoderFFNDim, o = c.outputDim, ch = c.downsampleHiddenSize;
  std::vector<Entry> out;
  const auto add = [&](const std::string& name, Shape shape) {
    out.push_back({"audio_tower." + name, std::move(shape), dtype});
  };
  const auto linear = [&](const std::string& name, int64_t rows, int64_t cols) {
    add(name + ".weight", {rows, cols});
    add(name + ".bias", {rows});
  };
  const auto layerNorm = [&](const std::string& name) {
    add(name + ".weight", {d});
    add(name + ".bias", {d});
  };
  add("conv2d1.weight", {ch, 3, 3, 1});
  add("conv2d1.bias", {ch});
  for (const char* conv : {"conv2d2", "conv2d3"}) {
    add(std::string(conv) + ".weight", {ch, 3, 3, ch});
    add(std::string(conv) + ".bias", {ch});
  }
  add("conv_out.weight", {d, c.convOutInputDim});
  layerNorm("ln_post");
  linear("proj1", d, d);
  linear("proj2", o, d);
  for (int64_t i = 0; i < c.encoderLayers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      linear(p + "self_attn." + proj, d, d);
    }
    layerNorm(p + "self_attn_layer_norm");
    linear(p + "fc1", f, d);
    linear(p + "fc2", d, f);
    layerNorm(p + "final_layer_norm");
  }
  return out;
}

std::vector<Entry> decoderLayout(const TextDecoderConfig& c) {
  const int64_t h = c.hiddenSize, q = c.numHeads * c.headDim, kv = c.numKVHeads * c.headDim;
  std::vector<Entry> out;
  const auto quantized = [&](const std::string& name, int64_t rows, int64_t cols) {
    out.push_back({"model." + name + ".weight", {rows, cols * c.bits / 32}, tensor::uint32});
    out.push_back({"model." + name + ".scales", {rows, cols / c.groupSize}, tensor::bfloat16});
    out.push_back({"model." + name + ".biases", {rows, cols / c.groupSize}, tensor::bfloat16});
  };
  const auto norm = [&](const std::string& name, int64_t width) {
    out.push_back({"model." + name + ".weight", {width}, tensor::bfloat16});
  };
  quantized("embed_tokens", c.vocabSize, h);
  norm("norm", h);
  for (int64_t i = 0; i < c.numLayers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    quantized(p + "self_attn.q_proj", q, h);
    quantized(p + "self_attn.k_proj", kv, h);
    quantized(p + "self_attn.v_proj", kv, h);
    quantized(p + "self_attn.o_proj", h, q);
    norm(p + "self_attn.q_norm", c.headDim);
    norm(p + "self_attn.k_norm", c.headDim);
    norm(p + "input_layernorm", h);
    norm(p + "post_attention_layernorm", h);
    quantized(p + "mlp.gate_proj", c.intermediateSize, h);
    quantized(p + "mlp.up_proj", c.intermediateSize, h);
    quantized(p + "mlp.down_proj", h, c.intermediateSize);
  }
  return out;
}

using model_common::WeightLoadingError;

std::string describeTensor(const tensor::Array& array) {
  return std::string(tensor::dtype_name(array.dtype())) + " " + tensor::format_shape(array.shape());
}

// Whether a stored tensor's dtype serves the layer that takes it: the encoder computes in
// any float type; the decoder's products and norms take exactly the layout's types.
bool dtypeFits(const Entry& expected, tensor::Dtype stored) {
  if (expected.name.starts_with(kEncoderPrefix)) return tensor::is_floating_point(stored);
  return stored == expected.dtype;
}

std::string expectedText(const Entry& expected) {
  const std::string dtype = expected.name.starts_with(kEncoderPrefix)
                                ? "a float type"
                                : std::string(tensor::dtype_name(expected.dtype));
  return dtype + " " + tensor::format_shape(expected.shape);
}

// One line naming up to five of the tensors no parameter takes.
void reportUnusedTensors(const std::vector<std::string>& names) {
  if (names.empty()) return;
  constexpr size_t kNamed = 5;
  std::string line =
      "Ignoring " + std::to_string(names.size()) + " tensors the model does not use: ";
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) line += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) line += ", ...";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

std::vector<Entry> checkpointLayout(const ModelShapes& shapes, Dtype encoderDtype) {
  std::vector<Entry> out = encoderLayout(shapes.encoder, encoderDtype);
  for (Entry& e : decoderLayout(shapes.decoder)) out.push_back(std::move(e));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

void checkCheckpoint(const std::filesystem::path& directory, const ModelShapes& shapes) {
  if (shapes.encoder.outputDim != shapes.decoder.hiddenSize) {
    throw WeightLoadingError::incompatibleWeights("the audio encoder's output width " +
                                                  std::to_string(shapes.encoder.outputDim) +
                                                  " differs from the text decoder's hidden width " +
                                                  std::to_string(shapes.decoder.hiddenSize));
  }
  const std::vector<Entry> layout = checkpointLayout(shapes, tensor::float32);
  std::unordered_map<std::string_view, const Entry*> expected;
  for (const Entry& e : layout) expected.emplace(e.name, &e);
  std::unordered_map<std::string_view, std::string> foundIn;  // layout name -> file name
  std::vector<std::string> unused;
  for (const auto& file : model_common::CommonWeightLoader::safetensorFilesIn(directory)) {
    const std::string fileName = file.filename().string();
    for (const auto& [name, array] : model_common::CommonWeightLoader::loadSafetensors(file)) {
      const auto it = expected.find(name);
      if (it == expected.end()) {
        unused.push_back(name);
        continue;
      }
      const Entry& e = *it->second;
      if (const auto [seen, first] = foundIn.emplace(e.name, fileName); !first) {
        throw WeightLoadingError::incompatibleWeights(
            "tensor " + name + " is stored twice, in " + seen->second + " and in " + fileName +
            "; a model directory holds each tensor once (remove the extra file)");
      }
      if (array.shape() != e.shape || !dtypeFits(e, array.dtype())) {
        throw WeightLoadingError::incompatibleWeights("tensor " + name + " in " + fileName +
                                                      " is " + describeTensor(array) +
                                                      ", but this model needs " + expectedText(e));
      }
    }
  }
  for (const Entry& e : layout) {
    if (!foundIn.contains(e.name)) throw WeightLoadingError::missingRequiredWeight(e.name);
  }
  std::sort(unused.begin(), unused.end());
  reportUnusedTensors(unused);
}

}  // namespace qwen3_asr
