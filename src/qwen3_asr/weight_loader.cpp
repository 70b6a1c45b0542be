#include "qwen3_asr/weight_loader.h"

#include <cstdio>
#include <unordered_set>

#include "model_common/weight_appliers.h"
#include "qwen3_asr/checkpoint_layout.h"

namespace qwen3_asr::WeightLoader {
namespace {

namespace fs = std::filesystem;
using model_common::WeightMap;

// Replaces the parameters of `tree` that `weights` names by their paths; other names are
// passed over.
void applyKnownWeights(model_common::Module& tree, const WeightMap& weights) {
  const std::vector<std::string> paths = tree.parameterPaths();
  const std::unordered_set<std::string_view> known(paths.begin(), paths.end());
  WeightMap kept;
  for (const auto& [name, array] : weights) {
    if (known.contains(name)) kept.emplace(name, array);
  }
  tree.update(kept);
}

// The one loading routine of both halves: loads the files of `directory` in
// safetensorFiles order and applies each file's tensors under `prefix` (stripped) to
// `tree`, skipping files that have none; with announceFiles it prints "Found N safetensor
// files" and "Loading: NAME" before each file. Returns the number of tensors under the
// prefix. A file that cannot be read ends the loading with the reader's error.
int64_t applyFilesWithPrefix(const fs::path& directory, const std::string& prefix,
                             bool announceFiles, model_common::Module& tree) {
  const std::vector<fs::path> files = safetensorFiles(directory);
  if (announceFiles) std::printf("Found %zu safetensor files\n", files.size());
  int64_t total = 0;
  for (const fs::path& file : files) {
    if (announceFiles) std::printf("Loading: %s\n", file.filename().string().c_str());
    std::fflush(stdout);
    const WeightMap selected =
        tensorsWithPrefix(model_common::CommonWeightLoader::loadSafetensors(file), prefix);
    if (selected.empty()) continue;
    applyKnownWeights(tree, selected);
    total += int64_t(selected.size());
  }
  return total;
}

}  // namespace

std::vector<fs::path> safetensorFiles(const fs::path& directory) {
  return model_common::CommonWeightLoader::safetensorFilesIn(directory);
}

WeightMap tensorsWithPrefix(const WeightMap& tensors, const std::string& prefix) {
  WeightMap selected;
  for (const auto& [name, array] : tensors) {
    if (name.starts_with(prefix)) selected.emplace(name.substr(prefix.size()), array);
  }
  return selected;
}

void loadWeights(Qwen3AudioEncoder& encoder, const fs::path& directory) {
  const int64_t total = applyFilesWithPrefix(directory, std::string(kEncoderPrefix),
                                             /*announceFiles=*/true, encoder);
  std::printf("Applied weights to audio encoder (%zu layers, %lld tensors)\n",
              encoder.layers().size(), static_cast<long long>(total));
  std::fflush(stdout);
}

void applyAudioEncoderWeights(Qwen3AudioEncoder& encoder, const WeightMap& weights) {
  applyKnownWeights(encoder, weights);
}

void loadTextDecoderWeights(QuantizedTextModel& decoder, const fs::path& directory) {
  const int64_t total = applyFilesWithPrefix(directory, std::string(kDecoderPrefix),
                                             /*announceFiles=*/false, decoder);
  std::printf("Applied weights to text decoder (%zu layers, %lld tensors)\n",
              decoder.layers().size(), static_cast<long long>(total));
  std::fflush(stdout);
}

void applyTextDecoderWeights(QuantizedTextModel& decoder, const WeightMap& weights) {
  applyKnownWeights(decoder, weights);
}

void applyTextDecoderWeights(FloatTextModel& decoder, const WeightMap& weights) {
  applyKnownWeights(decoder, weights);
}

}  // namespace qwen3_asr::WeightLoader
