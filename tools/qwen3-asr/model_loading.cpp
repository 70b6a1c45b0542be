#include "model_loading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "progress.h"

namespace qwen3_asr_tool {
namespace {

// While alive, standard output goes to standard error, or nowhere when `discard`.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(bool discard) : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    if (saved_ < 0) return;
    const int target = discard ? ::open("/dev/null", O_WRONLY) : STDERR_FILENO;
    if (target >= 0) ::dup2(target, STDOUT_FILENO);
    if (discard && target >= 0) ::close(target);
  }
  ~StdoutRedirect() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
    }
  }
  StdoutRedirect(const StdoutRedirect&) = delete;
  StdoutRedirect& operator=(const StdoutRedirect&) = delete;

 private:
  int saved_;
};

}  // namespace

std::shared_ptr<qwen3_asr::Qwen3ASRModel> loadModel(const std::string& modelDir,
                                                    const std::string& modelId,
                                                    const std::string& configFile) {
  ProgressLine progress;
  const StdoutRedirect loaderLines(/*discard=*/progress.shown());
  return qwen3_asr::Qwen3ASRModel::load(
      modelDir, modelId, std::nullopt,
      configFile.empty() ? std::nullopt : std::optional<std::filesystem::path>(configFile),
      [&progress](std::string_view step) {
        // The tokenizer writes its own lines to standard error as it loads, so the
        // progress line starts after it.
        if (step != "tokenizer") progress.show("loading model: " + std::string(step) + "...");
      });
}

}  // namespace qwen3_asr_tool
