// `qwen3-asr tokenize`: token ids of texts, or the text of token ids, with the
// tokenizer files of a model directory.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "audio_common/qwen3_tokenizer.h"
#include "command.h"

namespace {

constexpr const char* kUsage = "--model-dir DIR TEXT... | --model-dir DIR --decode ID...";

constexpr const char* kHelp =
    "usage: qwen3-asr tokenize --model-dir DIR TEXT...\n"
    "       qwen3-asr tokenize --model-dir DIR --decode ID...\n"
    "\n"
    "Loads vocab.json, merges.txt and tokenizer_config.json from DIR. The first form\n"
    "prints the token ids of each TEXT on one line, separated by spaces; the second\n"
    "prints the text of the token ids.\n"
    "\n"
    "  --model-dir DIR  model directory holding the tokenizer files (required)\n"
    "  --decode         treat the arguments as token ids and print their text\n"
    "\n"
    "examples:\n"
    "  qwen3-asr tokenize --model-dir ~/models/asr \"Hello world.\"\n"
    "  qwen3-asr tokenize --model-dir ~/models/asr --decode 9707 1879 13\n";

int usageError(const std::string& message) {
  return qwen3_asr_tool::usageError("tokenize", message, kHelp);
}

// Options may stand before, between or after the operands, because what the operands mean is
// settled only once all arguments are read.
int runTokenize(const std::vector<std::string>& args) {
  std::string modelDir;
  bool decode = false;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model-dir") {
      if (++i == args.size()) return usageError("--model-dir needs a directory");
      modelDir = args[i];
    } else if (args[i] == "--decode") {
      decode = true;
    } else if (args[i] == "--") {
      // Lets a text that equals an option, such as "--decode", be tokenized.
      operands.insert(operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else {
      operands.push_back(args[i]);
    }
  }
  if (modelDir.empty()) return usageError("--model-dir is required");
  if (operands.empty())
    return usageError(decode ? "give at least one token id" : "give at least one text");

  std::vector<int64_t> ids;
  // The ids are parsed before the tokenizer loads, so a mistyped one is reported without reading
  // any file.
  if (decode) {
    for (const std::string& operand : operands) {
      int64_t id = 0;
      const auto [end, ec] = std::from_chars(operand.data(), operand.data() + operand.size(), id);
      // from_chars stops at the first character that does not fit, so the end must be checked as
      // well: "12x" parses as 12 but stops before the x and is rejected. A number too large for 64
      // bits is reported through ec.
      if (operand.empty() || ec != std::errc() || end != operand.data() + operand.size())
        return usageError("'" + operand + "' is not a token id (expected a decimal integer)");
      ids.push_back(id);
    }
  }

  audio_common::Qwen3Tokenizer tokenizer;
  try {
    tokenizer.load(std::filesystem::path(modelDir) / "vocab.json");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr tokenize: %s\n", e.what());
    return 1;
  }

  if (decode) {
    // All ids go through a single call and give one text, not one per id.
    std::printf("%s\n", tokenizer.decode(ids).c_str());
    return 0;
  }
  // Each operand is encoded separately and gets its own line, so output lines match the arguments
  // in order; a text without tokens leaves an empty line.
  for (const std::string& text : operands) {
    std::string line;
    for (int64_t id : tokenizer.encode(text)) {
      if (!line.empty()) line += ' ';
      line += std::to_string(id);
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}

// A namespace-scope object, so its constructor runs without a call from this file and receives the
// usage, the help and the function to run.
const qwen3_asr_tool::Registration registration{
    "tokenize", kUsage, "print the token ids of texts, or the text of token ids", kHelp,
    runTokenize};

}  // namespace
