/*
 * Derives the sorted list of tensors a model directory must hold from the parameters of the two
 * module trees, and checks a directory's safetensors files against such a list. The check indexes
 * the layout by name, walks the files while recording where each tensor was found, and looks for
 * missing ones only afterwards. Its lookup tables hold pointers and views into the caller's
 * layout, which must therefore stay unchanged during the call.
 */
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

using model_common::WeightLoadingError;

std::string describeTensor(const tensor::Array& array) {
  return std::string(tensor::dtype_name(array.dtype())) + " " + tensor::format_shape(array.shape());
}

// Whether a stored tensor's dtype serves the layer that takes it: the encoder computes in
// any float type; the decoder's products and norms take exactly the layout's types.
bool dtypeFits(const Entry& expected, tensor::Dtype stored) {
  // The name prefix alone selects the rule; a name without the encoder's prefix gets the exact
  // match below.
  if (expected.name.starts_with(kEncoderPrefix)) return tensor::is_floating_point(stored);
  return stored == expected.dtype;
}

// Must branch as dtypeFits does, or the error would ask for a dtype the check refuses.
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
  // The separator precedes all but the first name; with seven names, five are printed and the
  // ellipsis follows.
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) line += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) line += ", ...";
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

std::vector<Entry> checkpointLayout(const Qwen3AudioEncoder& encoder,
                                    const QuantizedTextModel& decoder, Dtype encoderDtype) {
  std::vector<Entry> out;
  for (const auto& [path, placeholder] : encoder.parameters()) {
    out.push_back({std::string(kEncoderPrefix) + path, placeholder.shape(), encoderDtype});
  }
  for (const auto& [path, placeholder] : decoder.parameters()) {
    // Only uint32 is taken from the placeholder; a decoder placeholder of any other dtype is
    // listed as bfloat16.
    const Dtype stored = placeholder.dtype() == tensor::uint32 ? tensor::uint32 : tensor::bfloat16;
    out.push_back({std::string(kDecoderPrefix) + path, placeholder.shape(), stored});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

std::vector<Entry> checkpointLayout(const ModelShapes& shapes, Dtype encoderDtype) {
  const Qwen3AudioEncoder encoder(shapes.encoder);
  const QuantizedTextModel decoder(shapes.decoder);
  return checkpointLayout(encoder, decoder, encoderDtype);
}

void checkCheckpoint(const std::filesystem::path& directory, const std::vector<Entry>& layout) {
  std::unordered_map<std::string_view, const Entry*> expected;
  for (const Entry& e : layout) expected.emplace(e.name, &e);
  std::unordered_map<std::string_view, std::string> foundIn;  // layout name -> file name
  std::vector<std::string> unused;
  for (const auto& file : model_common::CommonWeightLoader::safetensorFilesIn(directory)) {
    const std::string fileName = file.filename().string();
    for (const auto& [name, array] : model_common::CommonWeightLoader::loadSafetensors(file)) {
      const auto it = expected.find(name);
      if (it == expected.end()) {
        // Unused names skip the duplicate check, so one stored in two files is counted twice.
        unused.push_back(name);
        continue;
      }
      const Entry& e = *it->second;
      // Keyed by the layout's name, not the loaded one: the view must outlive this file's tensors.
      // When the name is already there, emplace changes nothing and seen gives the earlier file.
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
  // Runs after all files, since a tensor may be in any of them; the first gap in layout order is
  // reported.
  for (const Entry& e : layout) {
    if (!foundIn.contains(e.name)) throw WeightLoadingError::missingRequiredWeight(e.name);
  }
  // Makes the names printed independent of the order in which files and tensors were read.
  std::sort(unused.begin(), unused.end());
  reportUnusedTensors(unused);
}

}  // namespace qwen3_asr
