// `qwen3-asr make-model`: writes a model directory with random weights in the real
// checkpoint layout, for tests, benchmarks and demos.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "progress.h"
#include "qwen3_asr_testkit/model_generator.h"

namespace {

namespace fs = std::filesystem;
using qwen3_asr::GeneratedModelSize;

// Two adjacent literals separated by a space, so the options read as one line in the tool's
// command list.
constexpr const char* kUsage =
    "--out DIR [--size tiny|small|large] [--bits 4|5|8] [--encoder-dtype TYPE] [--shards N] "
    "[--seed S] [--say TEXT]";

constexpr const char* kHelp =
    "usage: qwen3-asr make-model --out DIR [options]\n"
    "\n"
    "Writes a model directory with random weights in the checkpoint layout of the real\n"
    "models (encoder tensors under \"audio_tower.\", quantized decoder tensors under\n"
    "\"model.\", group size 64), and the tokenizer files. The weights have sensible\n"
    "magnitudes but recognise nothing; use it to test and benchmark the pipeline.\n"
    "\n"
    "  --out DIR              directory to write (created; files of the same names replaced)\n"
    "  --size SIZE            tiny (width 64, two layers; writes config.json with its\n"
    "                         shapes for --config), small (0.6B shapes) or large (1.7B\n"
    "                         shapes); default tiny\n"
    "  --bits B               decoder bit width: 4, 5 or 8; default 4\n"
    "  --encoder-dtype TYPE   float32, bfloat16 or float16; default bfloat16\n"
    "  --shards N             split the tensors over N files\n"
    "                         model-0000i-of-0000N.safetensors; default 1 (model.safetensors)\n"
    "  --seed S               random seed; the same seed writes the same files; default 0\n"
    "  --say TEXT             make the decoder emit TEXT's tokens, then the end token, whatever\n"
    "                         the audio and prompt (TEXT's tokens must be distinct)\n"
    "  --tokenizer-dir DIR    where vocab.json, merges.txt and tokenizer_config.json are\n"
    "                         copied from; default the source tree's testdata/qwen3-tokenizer\n"
    "\n"
    "example (a tiny model that always says one sentence, then transcribing with it):\n"
    "  qwen3-asr make-model --out /tmp/tiny --say \"Hello world.\"\n"
    "  qwen3-asr transcribe --model-dir /tmp/tiny --model-id orvane/Qwen3-ASR-0.6B-MLX-4bit \\\n"
    "      --config /tmp/tiny/config.json talk.wav\n";

// Supplies the command's name and help text, so that each check in runMakeModel can report and
// return 2 in one statement.
int usageError(const std::string& message) {
  return qwen3_asr_tool::usageError("make-model", message, kHelp);
}

// Accepts text that is wholly one decimal number within low..high, both included. `value` is
// written only on success, so a caller's variable is unchanged after a refusal.
bool parseInteger(const std::string& text, int64_t low, int64_t high, int64_t& value) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    // stoll stops at the first character it cannot use: for "4x" it returns 4 with used = 1, and
    // the size of 2 exposes the leftover.
    if (used != text.size() || v < low || v > high) return false;
    value = v;
    return true;
  } catch (const std::exception&) {
    // stoll throws for text without a number, such as "abc" or "", and for numbers beyond long
    // long; both count as a plain refusal.
    return false;
  }
}

// writeGeneratedModel, showing how much is written on a progress line, which is gone
// when it returns or throws.
void writeWithProgress(const fs::path& out, qwen3_asr::ModelGeneratorOptions options) {
  // The callback refers to this local object, so it must not outlive this function. `options` is
  // taken by value for that reason: the caller's copy never receives the callback.
  qwen3_asr_tool::ProgressLine progress;
  options.progress = [&progress](int64_t written, int64_t total) {
    char megabytes[64];
    // Shifting by 20 divides by 1048576 and rounds down, so 300000000 bytes are shown as 286.
    std::snprintf(megabytes, sizeof megabytes, "(%lld of %lld MB)",
                  static_cast<long long>(written >> 20), static_cast<long long>(total >> 20));
    progress.percent("writing weights:", written, total, megabytes);
  };
  qwen3_asr::writeGeneratedModel(out, options);
}

int runMakeModel(const std::vector<std::string>& args) {
  fs::path out;
  qwen3_asr::ModelGeneratorOptions options;
  // Set before the loop so that --tokenizer-dir can replace it. The directory comes from a macro
  // fixed at build time, not from where the tool runs.
  options.tokenizerDir = fs::path(TOLVAN_SOURCE_DIR) / "testdata" / "qwen3-tokenizer";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Every option takes a value, so this is checked before the name is looked at: a lone unknown
    // word at the end is reported as needing a value, not as unknown.
    if (i + 1 == args.size()) return usageError(arg + " needs a value");
    const std::string& value = args[++i];
    int64_t number = 0;
    if (arg == "--out") {
      out = value;
    } else if (arg == "--size") {
      if (value == "tiny")
        options.size = GeneratedModelSize::tiny;
      else if (value == "small")
        options.size = GeneratedModelSize::small;
      else if (value == "large")
        options.size = GeneratedModelSize::large;
      else
        return usageError("--size must be tiny, small or large, not '" + value + "'");
    } else if (arg == "--bits") {
      // The range alone would let 6 and 7 through, hence the three comparisons after it. They read
      // `number` only once parsing has succeeded.
      if (!parseInteger(value, 4, 8, number) || (number != 4 && number != 5 && number != 8))
        return usageError("--bits must be 4, 5 or 8, not '" + value + "'");
      options.bits = number;
    } else if (arg == "--encoder-dtype") {
      if (value == "float32")
        options.encoderDtype = tensor::float32;
      else if (value == "bfloat16")
        options.encoderDtype = tensor::bfloat16;
      else if (value == "float16")
        options.encoderDtype = tensor::float16;
      else
        return usageError("--encoder-dtype must be float32, bfloat16 or float16");
    } else if (arg == "--shards") {
      // The upper bound is the largest number that fits the five digits of the shard file names,
      // and it also keeps the cast to int below lossless.
      if (!parseInteger(value, 1, 99999, number))
        return usageError("--shards must be a whole number from 1 to 99999");
      options.shards = static_cast<int>(number);
    } else if (arg == "--seed") {
      // Parsing goes through a signed 64-bit number, so seeds end at INT64_MAX and the cast to
      // uint64_t cannot change the value.
      if (!parseInteger(value, 0, INT64_MAX, number))
        return usageError("--seed must be a non-negative whole number");
      options.seed = static_cast<uint64_t>(number);
    } else if (arg == "--say") {
      options.say = value;
    } else if (arg == "--tokenizer-dir") {
      options.tokenizerDir = value;
    } else {
      return usageError("unknown option '" + arg + "'");
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (out.empty()) return usageError("--out is required");
  // A steady clock does not jump when the system time is changed, so the reported duration cannot
  // be negative.
  const auto start = std::chrono::steady_clock::now();
  try {
    writeWithProgress(out, options);
  } catch (const std::invalid_argument& e) {
    // Must stand before the std::exception handler, which would also match this type and return 1.
    // Options that the generator itself rejects are thus reported with the help text and exit code
    // 2, like those refused above.
    return usageError(e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr make-model: %s\n", e.what());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The progress line is already gone here, because writeWithProgress has returned.
  std::fprintf(stderr, "wrote %s in %.1f s\n", out.string().c_str(), seconds);
  return 0;
}

const qwen3_asr_tool::Registration reg{
    "make-model", kUsage, "write a model directory with random weights", kHelp, runMakeModel};

}  // namespace
