#include "qwen3_asr_testkit/model_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "audio_common/qwen3_tokenizer.h"
#include "qwen3_asr/checkpoint_layout.h"
#include "qwen3_asr_testkit/said_text_weights.h"
#include "tensor/ops.h"
#include "tensor/parallel.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using tensor::Dtype;
using tensor::Shape;
using Entry = tensor::SafetensorsWriter::Entry;

constexpr int64_t kGroupSize = 64;
const char* const kTokenizerFiles[] = {"vocab.json", "merges.txt", "tokenizer_config.json"};

// ---- deterministic random values, computed in parallel ----

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A seed for one tensor: the run's seed mixed with the name (FNV-1a), so that a tensor's
// values do not depend on which file or in which order it is written.
uint64_t tensorSeed(uint64_t seed, const std::string& name) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
  return splitmix64(seed ^ h);
}

// Value i of the stream `seed`, uniform in [0, 1).
float unitValue(uint64_t seed, int64_t i) {
  return static_cast<float>(splitmix64(seed + static_cast<uint64_t>(i) * 0xd1b54a32d192ed03ull) >>
                            40) *
         0x1p-24f;
}

// Values uniform in [low, high), rounded to dtype.
Array uniform(const Shape& shape, float low, float high, Dtype dtype, uint64_t seed) {
  Array out(shape, tensor::float32);
  float* v = out.data<float>();
  tensor::parallel_for(out.size(), 8, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) v[i] = low + (high - low) * unitValue(seed, i);
  });
  return tensor::astype(out, dtype);
}

// Uniformly random 32-bit words: every packed value uniform over its 2^bits levels.
Array randomWords(const Shape& shape, uint64_t seed) {
  Array out(shape, tensor::uint32);
  uint32_t* w = out.data<uint32_t>();
  tensor::parallel_for(out.size(), 4, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      w[i] = static_cast<uint32_t>(splitmix64(seed + static_cast<uint64_t>(i)) >> 16);
    }
  });
  return out;
}

// ---- the layout ----

bool isNormWeight(const std::string& name) {
  return name.ends_with("norm.weight") || name.ends_with("layernorm.weight") ||
         name.ends_with("ln_post.weight");
}

// The scales of a random quantized matrix: values spread uniformly over about
// [-amplitude, amplitude] (each group's scale jittered by up to a quarter); the biases
// centre each group's levels on zero.
Array quantizedParams(const std::string& prefix, bool biases, const Shape& shape, int bits,
                      uint64_t seed) {
  // Logical columns = groups * group size; weights of a projection scaled for unit outputs,
  // the embedding's small, as trained tables are.
  const auto cols = static_cast<float>(shape[1] * kGroupSize);
  const float amplitude =
      prefix == "model.embed_tokens" ? 0.05f * std::sqrt(3.0f) : std::sqrt(3.0f / cols);
  const float levels = static_cast<float>((1 << bits) - 1);
  Array scales = uniform(shape, 0.75f, 1.25f, tensor::float32, tensorSeed(seed, prefix));
  scales = tensor::multiply(scales, 2 * amplitude / levels);
  return tensor::astype(biases ? tensor::multiply(scales, -levels / 2) : scales, tensor::bfloat16);
}

// The random value of one tensor of the layout.
Array randomTensor(const Entry& e, int bits, uint64_t seed) {
  if (isNormWeight(e.name)) return tensor::ones(e.shape, e.dtype);
  const size_t dot = e.name.rfind('.');
  const std::string prefix = e.name.substr(0, dot), suffix = e.name.substr(dot + 1);
  if (suffix == "scales" || suffix == "biases") {
    return quantizedParams(prefix, suffix == "biases", e.shape, bits, seed);
  }
  const uint64_t s = tensorSeed(seed, e.name);
  if (e.dtype == tensor::uint32) return randomWords(e.shape, s);
  if (suffix == "bias") return uniform(e.shape, -0.02f, 0.02f, e.dtype, s);
  // Float weights [out, ...in]: variance 1 / fan-in keeps activations near unit size.
  int64_t fanIn = 1;
  for (size_t i = 1; i < e.shape.size(); ++i) fanIn *= e.shape[i];
  const float a = std::sqrt(3.0f / static_cast<float>(fanIn));
  return uniform(e.shape, -a, a, e.dtype, s);
}

int64_t entryBytes(const Entry& e) {
  return tensor::shape_size(e.shape) * static_cast<int64_t>(tensor::size_of(e.dtype));
}

// Cuts the layout into `shards` runs of about equal bytes, none empty.
std::vector<std::vector<Entry>> splitIntoShards(const std::vector<Entry>& layout, int shards) {
  int64_t total = 0;
  for (const Entry& e : layout) total += entryBytes(e);
  std::vector<std::vector<Entry>> out(static_cast<size_t>(shards));
  int64_t written = 0;
  size_t next = 0;
  for (int s = 0; s < shards; ++s) {
    const int64_t target = total * (s + 1) / shards;
    const size_t entriesLeftForOthers = static_cast<size_t>(shards - s - 1);
    while (next < layout.size() - entriesLeftForOthers &&
           (out[static_cast<size_t>(s)].empty() || written < target)) {
      written += entryBytes(layout[next]);
      out[static_cast<size_t>(s)].push_back(layout[next++]);
    }
  }
  return out;
}

std::string shardName(int index, int shards) {
  if (shards == 1) return "model.safetensors";
  char name[64];
  std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", index + 1, shards);
  return name;
}

std::vector<int64_t> tokensToSay(const std::string& text, const fs::path& tokenizerDir) {
  audio_common::Qwen3Tokenizer tokenizer;
  tokenizer.load(tokenizerDir / "vocab.json");
  return tokenizer.encode(text);
}

void checkOptions(const ModelGeneratorOptions& o) {
  if (o.bits != 4 && o.bits != 5 && o.bits != 8) {
    throw std::invalid_argument("bits must be 4, 5 or 8, not " + std::to_string(o.bits));
  }
  if (!tensor::is_floating_point(o.encoderDtype)) {
    throw std::invalid_argument("the encoder dtype must be float32, bfloat16 or float16");
  }
  if (o.shards < 1 || o.shards > 99999) {
    throw std::invalid_argument("shards must be between 1 and 99999, not " +
                                std::to_string(o.shards));
  }
}

}  // namespace

ModelShapes generatedModelShapes(GeneratedModelSize size, int64_t bits) {
  ModelShapes s{Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small()};
  if (size == GeneratedModelSize::large) {
    s = {Qwen3AudioEncoderConfig::large(), TextDecoderConfig::large()};
  } else if (size == GeneratedModelSize::tiny) {
    s.encoder.dModel = 64;
    s.encoder.encoderAttentionHeads = 2;
    s.encoder.encoderFFNDim = 128;
    s.encoder.encoderLayers = 2;
    s.encoder.downsampleHiddenSize = 8;
    s.encoder.convOutInputDim = 8 * 16;  // channels times the 16 rows left of 128 mel bins
    s.encoder.outputDim = 64;
    s.decoder.hiddenSize = 64;
    s.decoder.numLayers = 2;
    s.decoder.numHeads = 4;
    s.decoder.numKVHeads = 2;
    s.decoder.headDim = 16;
    s.decoder.intermediateSize = 128;
  }
  s.decoder.groupSize = kGroupSize;
  s.decoder.bits = bits;
  return s;
}

void writeGeneratedModel(const fs::path& out, const ModelGeneratorOptions& options) {
  checkOptions(options);
  const ModelShapes shapes = generatedModelShapes(options.size, options.bits);
  std::optional<SaidTextWeights> said;
  if (options.say) said.emplace(tokensToSay(*options.say, options.tokenizerDir), shapes.decoder);
  const std::vector<Entry> layout = checkpointLayout(shapes, options.encoderDtype);
  if (static_cast<size_t>(options.shards) > layout.size()) {
    throw std::invalid_argument("shards must be at most " + std::to_string(layout.size()) +
                                ", the number of tensors");
  }

  fs::create_directories(out);
  for (const char* file : kTokenizerFiles) {
    fs::copy_file(options.tokenizerDir / file, out / file, fs::copy_options::overwrite_existing);
  }
  if (options.size == GeneratedModelSize::tiny) {
    std::ofstream config(out / "config.json", std::ios::trunc);
    config << toJson(shapes) << "\n";
    if (!config) throw std::runtime_error("cannot write " + (out / "config.json").string());
  }

  int64_t total = 0, written = 0;
  for (const Entry& e : layout) total += entryBytes(e);
  const auto shards = splitIntoShards(layout, options.shards);
  for (int s = 0; s < options.shards; ++s) {
    const auto& entries = shards[static_cast<size_t>(s)];
    tensor::SafetensorsWriter writer((out / shardName(s, options.shards)).string(), entries);
    for (const Entry& e : entries) {
      std::optional<Array> value;
      if (said && e.name.starts_with("model.")) value = said->tensor(e.name.substr(6), e.shape);
      writer.write(e.name,
                   value ? *value : randomTensor(e, static_cast<int>(options.bits), options.seed));
      written += entryBytes(e);
      if (options.progress) options.progress(written, total);
    }
    writer.close();
  }
}

}  // namespace qwen3_asr
