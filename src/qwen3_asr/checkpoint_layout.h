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

// Checks that a model of these shapes can run on the tensors of the directory's weight
// files: every tensor the layout names has the layout's shape, packed weights are uint32
// and everything else a float type, and the encoder's output width is the decoder's
// hidden width. Tensors the layout does not name are ignored. Throws
// model_common::WeightLoadingError::incompatibleWeights naming the first tensor that
// does not fit, and the errors of listing and reading the files.
void checkCheckpoint(const std::filesystem::path& directory, const ModelShapes& shapes);

}  // namespace qwen3_asr
