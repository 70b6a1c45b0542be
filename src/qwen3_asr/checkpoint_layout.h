// The checkpoint layout of a model: every tensor a model directory holds for given shapes
// (encoder tensors under "audio_tower.", quantized decoder tensors under "model."), and
// the check of a directory's tensors against it. Stateless and thread-safe.
#pragma once

#include <filesystem>
#include <vector>

#include "qwen3_asr/configuration.h"
#include "tensor/safetensors.h"

namespace qwen3_asr {

// Every tensor of a checkpoint with these shapes, sorted by name: name, shape and dtype
// (encoder tensors in encoderDtype; decoder weights uint32, scales, biases and norms
// bfloat16).
std::vector<tensor::SafetensorsWriter::Entry> checkpointLayout(const ModelShapes& shapes,
                                                               tensor::Dtype encoderDtype);

// Checks, before any weight is applied, that a model of these shapes can run on the
// tensors of the directory's weight files: every tensor the layout names is stored exactly
// once across the files, with the layout's shape and a dtype its layer takes (packed
// weights uint32; the decoder's scales, biases and norms bfloat16; encoder tensors any
// float type), and the encoder's output width is the decoder's hidden width. Tensors the
// layout does not name are not used: up to five of them are named in one line on standard
// output ("Ignoring N tensors the model does not use: ..."). Throws
// model_common::WeightLoadingError: missingRequiredWeight naming a tensor no file holds,
// incompatibleWeights naming a tensor stored twice or of the wrong shape or dtype (what
// was expected and what was found); and the errors of listing and reading the files
// (overlapping data ranges, a weight file that is not a regular file).
void checkCheckpoint(const std::filesystem::path& directory, const ModelShapes& shapes);

}  // namespace qwen3_asr
