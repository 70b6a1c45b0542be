// Qwen3Tokenizer: loading the real files, and encoding/decoding about 10 kB of text.
//   build/bin/bench-audio_common --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>

#include "audio_common/qwen3_tokenizer.h"

namespace {

// The source tree's test data.
const std::filesystem::path kVocab =
    std::filesystem::path(TOLVAN_SOURCE_DIR) / "testdata/qwen3-tokenizer/vocab.json";

// Silences the tokenizer's load lines on standard error for the object's lifetime.
class QuietStderr {
 public:
  // The duplicate keeps the original standard error open, so the destructor can put it back after
  // dup2 has replaced it.
  QuietStderr() : saved_(::dup(STDERR_FILENO)) {
    // The redirection acts on the descriptor, so while the object lives it silences the whole
    // process, other threads included.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~QuietStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

const audio_common::Qwen3Tokenizer& tokenizer() {
  // Loaded on the first call and then shared by the encode and decode benchmarks; standard error
  // comes back when the lambda returns.
  static const auto t = [] {
    QuietStderr quiet;
    auto loaded = std::make_unique<audio_common::Qwen3Tokenizer>();
    loaded->load(kVocab);
    return loaded;
  }();
  return *t;
}

// About `bytes` bytes of `sample` repeated.
std::string repeated(const std::string& sample, size_t bytes) {
  // Appends whole copies, so the text can overshoot: the 169-byte English sample takes 60 copies
  // and gives 10140 bytes. The sample must not be empty, or the loop would not end.
  std::string text;
  while (text.size() < bytes) text += sample;
  return text;
}

const std::string kEnglish =
    "The quick brown fox jumps over the lazy dog, and then it keeps on running through the "
    "field until the evening light fades. Numbers like 3.14159 and 2026 appear as well. ";
const std::string kMixed =
    "Dictation works offline: café, naïve, Ünïcödé; 你好，世界！这是一个测试。 日本語のテキスト。 😀👍 ";
const std::string kChinese = "中文没有空格的长句子也要正确处理包括标点符号和数字一二三四五六七八九十";

void BM_Load(benchmark::State& state) {
  // Held outside the loop so that the redirection is not timed; each iteration does include
  // destroying the tokenizer.
  QuietStderr quiet;
  for (auto _ : state) {
    audio_common::Qwen3Tokenizer t;
    t.load(kVocab);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state, const std::string* sample) {
  const std::string text = repeated(*sample, 10000);
  // Fetched before the loop, which keeps a first-use load out of the timing.
  const auto& t = tokenizer();
  size_t tokens = 0;
  for (auto _ : state) {
    auto ids = t.encode(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids);
  }
  // Uses the real text size, not the requested 10000, because of the overshoot.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK_CAPTURE(BM_Encode, english_10kB, &kEnglish)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Encode, mixed_10kB, &kMixed)->Unit(benchmark::kMicrosecond);
// One 10 kB piece without any space: the worst case for the merge loop.
BENCHMARK_CAPTURE(BM_Encode, chinese_no_spaces_10kB, &kChinese)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state, const std::string* sample) {
  const std::string text = repeated(*sample, 10000);
  const auto& t = tokenizer();
  // Encoded once, untimed; the rate below counts bytes of text, not of token ids.
  const std::vector<int64_t> ids = t.encode(text);
  for (auto _ : state) {
    auto decoded = t.decode(ids);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Decode, english_10kB, &kEnglish)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Decode, mixed_10kB, &kMixed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
