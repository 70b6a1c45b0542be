// Filling a constructed model from the safetensors files of a model directory. Encoder and
// decoder tensors share the files and are told apart by their name prefix ("audio_tower."
// and "model."); below the prefix a tensor's name is its parameter's path in the module
// tree, so the tree alone says which names are used. Each file is applied on its own, in
// file-name order, so a model split over several files is filled piece by piece and a
// tensor stored twice takes the later file's value. Tensors are used as stored: no dtype
// conversion, no shape check (checkCheckpoint does that before); a parameter that no file
// names keeps its placeholder. Progress lines go to standard output.
//
// Stateless functions; the model must not be used by another thread while it is filled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "model_common/module.h"
#include "qwen3_asr/audio_encoder.h"
#include "qwen3_asr/text_decoder.h"

namespace qwen3_asr::WeightLoader {

// The files of `directory` whose extension is exactly ".safetensors" (case-sensitive),
// sorted by file name. Throws model_common::WeightLoadingError::noWeightsFound when there
// is none, and the listing's std::filesystem::filesystem_error unchanged.
std::vector<std::filesystem::path> safetensorFiles(const std::filesystem::path& directory);

// The tensors whose name starts with `prefix`, under their names without it.
model_common::WeightMap tensorsWithPrefix(const model_common::WeightMap& tensors,
                                          const std::string& prefix);

// Fills the encoder from `directory` (tensors under "audio_tower."), printing the file
// lines and "Applied weights to audio encoder (L layers, N tensors)". Errors as
// applyFilesWithPrefix and safetensorFiles.
void loadWeights(Qwen3AudioEncoder& encoder, const std::filesystem::path& directory);

// Replaces the encoder's parameters named by the stripped checkpoint names of `weights`
// ("conv2d1.weight", "layers.17.fc2.bias", ...); names of no parameter are skipped.
void applyAudioEncoderWeights(Qwen3AudioEncoder& encoder, const model_common::WeightMap& weights);

// Fills the text decoder from `directory` (tensors under "model."), printing "Applied
// weights to text decoder (L layers, N tensors)". Quantized layers build their packed
// matrices as their tensors arrive. Errors as applyFilesWithPrefix and safetensorFiles.
void loadTextDecoderWeights(QuantizedTextModel& decoder, const std::filesystem::path& directory);

// Replaces the decoder's parameters named by the stripped checkpoint names of `weights`
// ("embed_tokens.weight", "layers.3.mlp.up_proj.scales", ...); names of no parameter are
// skipped.
void applyTextDecoderWeights(QuantizedTextModel& decoder, const model_common::WeightMap& weights);
void applyTextDecoderWeights(FloatTextModel& decoder, const model_common::WeightMap& weights);

}  // namespace qwen3_asr::WeightLoader
