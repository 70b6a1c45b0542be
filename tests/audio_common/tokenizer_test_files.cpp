/*
 * Builds tokenizers for tests, either once from the real files or afresh from texts written into a
 * scratch directory; both routes give load() only the path of vocab.json, so the other files must
 * already lie beside it.
 */
#include "tokenizer_test_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace audio_common::testing {

const Qwen3Tokenizer& realTokenizer() {
  static const auto tokenizer = [] {
    auto t = std::make_unique<Qwen3Tokenizer>();
    t->load(realTokenizerDir() / "vocab.json");
    return t;
  }();
  return *tokenizer;
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  // The process id separates test programs running at the same time, the counter separates objects
  // within one.
  path_ = std::filesystem::temp_directory_path() /
          ("tolvan-tokenizer-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error-code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::string& content) const {
  const auto file = path_ / name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

std::unique_ptr<Qwen3Tokenizer> loadFrom(const ScratchDir& dir, const std::string& vocab, const std::string& merges,
                        const std::string& config) {
  dir.write("vocab.json", vocab);
  if (!merges.empty()) dir.write("merges.txt", merges);
  dir.write("tokenizer_config.json", config);
  auto t = std::make_unique<Qwen3Tokenizer>();
  t->load(dir.path() / "vocab.json");
  return t;
}

}  // namespace audio_common::testing
