// Loading a model for a command: the weight loader's progress lines, which it prints to
// standard output, go to standard error instead, so that they do not mix with the
// command's own output.
#pragma once

#include <memory>
#include <string>

#include "qwen3_asr/qwen3_asr_model.h"

namespace qwen3_asr_tool {

// Qwen3ASRModel::load of modelDir and modelId, with the shapes of configFile when it is
// not empty. Throws what load throws.
std::shared_ptr<qwen3_asr::Qwen3ASRModel> loadModel(const std::string& modelDir,
                                                    const std::string& modelId,
                                                    const std::string& configFile);

}  // namespace qwen3_asr_tool
