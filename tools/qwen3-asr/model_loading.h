// Loading a model for a command. On a terminal a progress line on standard error names
// each step of loading the weights, and the weight loader's own lines, which it prints to
// standard output, are dropped; elsewhere those lines go to standard error, so that they
// never mix with the command's output.
#pragma once

#include <memory>
#include <string>

#include "qwen3_asr/qwen3_asr_model.h"

namespace qwen3_asr_tool {

// Qwen3ASRModel::load of modelDir and modelId, with the shapes of configFile when it is
// not empty. Throws what load throws; the progress line is gone by then.
std::shared_ptr<qwen3_asr::Qwen3ASRModel> loadModel(const std::string& modelDir,
                                                    const std::string& modelId,
                                                    const std::string& configFile);

}  // namespace qwen3_asr_tool
