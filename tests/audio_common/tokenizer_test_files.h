// Test helpers: the real tokenizer files in testdata/, and scratch model directories
// holding small hand-written tokenizer files.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "audio_common/qwen3_tokenizer.h"

namespace audio_common::testing {

// testdata/qwen3-tokenizer in the source tree.
inline std::filesystem::path realTokenizerDir() {
  return std::filesystem::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
}

// The tokenizer loaded from the real files once for the whole test program.
const Qwen3Tokenizer& realTokenizer();

// A fresh, empty directory under the system's temporary directory, removed with the
// object. Files are written with write().
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the file `name` in the directory; returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// A tokenizer_config.json without added tokens.
inline constexpr const char* kConfigWithoutAddedTokens = R"({"added_tokens_decoder": {}})";

// A tokenizer loaded from a scratch directory holding the given files; an empty merges
// text means merges.txt is absent.
std::unique_ptr<Qwen3Tokenizer> loadFrom(const ScratchDir& dir, const std::string& vocab, const std::string& merges,
                        const std::string& config = kConfigWithoutAddedTokens);

}  // namespace audio_common::testing
