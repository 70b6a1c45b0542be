#include "model_loading.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

namespace qwen3_asr_tool {
namespace {

// While alive, standard output goes to standard error.
class StdoutToStderr {
 public:
  StdoutToStderr() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    if (saved_ >= 0) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  }
  ~StdoutToStderr() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;

 private:
  int saved_;
};

}  // namespace

std::shared_ptr<qwen3_asr::Qwen3ASRModel> loadModel(const std::string& modelDir,
                                                    const std::string& modelId,
                                                    const std::string& configFile) {
  const StdoutToStderr loaderLines;
  return qwen3_asr::Qwen3ASRModel::load(
      modelDir, modelId, std::nullopt,
      configFile.empty() ? std::nullopt : std::optional<std::filesystem::path>(configFile));
}

}  // namespace qwen3_asr_tool
