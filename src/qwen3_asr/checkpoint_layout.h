// The checkpoint layout of a model: every tensor a model directory holds, and the check of
// a directory's tensors against it. A tensor's name is its parameter's path in the
// encoder's or decoder's module tree under the half's prefix, so the trees are the one
// home of the names; the loader, this check and the model generator all derive from them.
// Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "qwen3_asr/audio_encoder.h"
#include "qwen3_asr/configuration.h"
#include "qwen3_asr/text_decoder.h"
#include "tensor/safetensors.h"

namespace qwen3_asr {

// The name prefixes of the encoder's and the decoder's tensors.
inline constexpr std::string_view kEncoderPrefix = "audio_tower.";
inline constexpr std::string_view kDecoderPrefix = "model.";

// Every tensor of a checkpoint for these trees, sorted by name: name, shape and dtype
// (encoder tensors in encoderDtype; decoder packed weights uint32, everything else of the
// decoder bfloat16).
std::vector<tensor::SafetensorsWriter::Entry> checkpointLayout(const Qwen3AudioEncoder& encoder,
                                                               const QuantizedTextModel& decoder,
                                                               tensor::Dtype encoderDtype);
// The same for the trees of these shapes (built for the purpose, with placeholders that
// cost no memory).
std::vector<tensor::SafetensorsWriter::Entry> checkpointLayout(const ModelShapes& shapes,
                                                               tensor::Dtype encoderDtype);

// Checks, before any weight is applied, that the tensors of the directory's weight files
// serve `layout`: every tensor the layout names is stored exactly once across the files,
// with the layout's shape and a dtype its layer takes (the layout's own for the decoder;
// any float type for the encoder). Tensors the layout does not name are not used: up to
// five of them are named in one line on standard output ("Ignoring N tensors the model
// does not use: ..."). Throws model_common::WeightLoadingError: missingRequiredWeight
// naming a tensor no file holds, incompatibleWeights naming a tensor stored twice or of the
// wrong shape or dtype (what was expected and what was found); and the errors of listing
// and reading the files (overlapping data ranges, a weight file that is not a regular
// file).
void checkCheckpoint(const std::filesystem::path& directory,
                     const std::vector<tensor::SafetensorsWriter::Entry>& layout);

}  // namespace qwen3_asr
