// `qwen3-asr slots`: the words of a transcript and their alignment slots, for checking
// how a text is segmented, with the tokenizer files of a model directory.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio_common/qwen3_tokenizer.h"
#include "command.h"
#include "word_slots/text_preprocessor.h"

namespace {

constexpr const char* kUsage = "--model-dir DIR --language L [--json] TEXT...";

constexpr const char* kHelp =
    "usage: qwen3-asr slots --model-dir DIR --language L [--json] TEXT...\n"
    "\n"
    "Splits TEXT (several arguments are joined with spaces) into words the way the\n"
    "aligner's preprocessing does for language L, tokenizes each word's letters, marks,\n"
    "numbers and apostrophes with the tokenizer files in DIR, and puts two timestamp\n"
    "slots after every word. Prints one line per word: the word as written, its token\n"
    "ids and the positions of its two slots in the token list, separated by tabs.\n"
    "Japanese, Korean, Thai, Lao, Khmer, Burmese and Tibetan (names or codes ja, ko, th,\n"
    "lo, km, my, bo) are segmented with a dictionary; other languages at whitespace,\n"
    "with one word per Chinese ideograph.\n"
    "\n"
    "  --model-dir DIR  model directory holding the tokenizer files (required)\n"
    "  --language L     language name or code, e.g. English, Chinese, ja (required)\n"
    "  --json           print one JSON object instead:\n"
    "                   {\"words\": [...], \"tokenIds\": [...], \"timestampPositions\": [...]}\n"
    "\n"
    "example:\n"
    "  qwen3-asr slots --model-dir ~/models/asr --language English \"Hello, world.\"\n";

// Fills in the command name and help text, so runSlots can report a mistake and return in one
// statement.
int usageError(const std::string& message) {
  return qwen3_asr_tool::usageError("slots", message, kHelp);
}

// Covers the half-open range from begin up to but not including end. An empty range gives an empty
// string, so a word without tokens still prints its line with an empty middle column.
std::string joinIds(const std::vector<int64_t>& ids, size_t begin, size_t end) {
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (!out.empty()) out += ' ';
    out += std::to_string(ids[i]);
  }
  return out;
}

// Each word owns two entries of timestampPositions, at 2w and 2w + 1, and its tokens lie between
// the previous word's slots and its own first slot. With positions 2, 3, 5, 6, the first word has
// tokens 0 and 1, and the second has token 4 only.
void printWords(const word_slots::SlottedText& slotted) {
  size_t tokensBegin = 0;
  for (size_t w = 0; w < slotted.words.size(); ++w) {
    const auto firstSlot = static_cast<size_t>(slotted.timestampPositions[2 * w]);
    std::printf("%s\t%s\t%s\n", slotted.words[w].c_str(),
                joinIds(slotted.tokenIds, tokensBegin, firstSlot).c_str(),
                joinIds(slotted.timestampPositions, 2 * w, 2 * w + 2).c_str());
    // The slots themselves are entries of tokenIds and stand side by side, so the next word's
    // tokens begin two places after the first slot.
    tokensBegin = firstSlot + 2;
  }
}

// All arguments are checked before the tokenizer loads, so a usage mistake is reported without
// reading the model directory. A repeated option keeps its last value.
int runSlots(const std::vector<std::string>& args) {
  std::string modelDir, language;
  bool json = false;
  std::vector<std::string> operands;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--model-dir") {
      if (++i == args.size()) return usageError("--model-dir needs a directory");
      modelDir = args[i];
    } else if (args[i] == "--language") {
      if (++i == args.size()) return usageError("--language needs a language name or code");
      language = args[i];
    } else if (args[i] == "--json") {
      json = true;
    } else if (args[i] == "--") {
      // After `--` the remaining arguments are text, even those that look like options.
      operands.insert(operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (args[i].starts_with("--")) {
      // Only a double dash marks an option; an argument such as `-5` falls through to the text.
      return usageError("unknown option '" + args[i] +
                        "' (put '--' before a text that starts with '--')");
    } else {
      operands.push_back(args[i]);
    }
  }
  // The test is for an empty value, so an explicit empty string counts as a missing option too.
  if (modelDir.empty()) return usageError("--model-dir is required");
  if (language.empty()) return usageError("--language is required");
  if (operands.empty()) return usageError("give the text to segment");
  std::string text = operands.front();
  for (size_t i = 1; i < operands.size(); ++i) text += " " + operands[i];

  audio_common::Qwen3Tokenizer tokenizer;
  word_slots::SlottedText slotted;
  // Loading and segmenting share one handler, and slotted is declared outside the block so that
  // the printing below can use it.
  try {
    tokenizer.load(std::filesystem::path(modelDir) / "vocab.json");
    slotted = word_slots::TextPreprocessor::prepareForAlignment(text, tokenizer, language);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qwen3-asr slots: %s\n", e.what());
    return 1;
  }

  if (json) {
    // ordered_json keeps the keys in the order written here; the plain json type would sort them
    // by name.
    const nlohmann::ordered_json object = {{"words", slotted.words},
                                           {"tokenIds", slotted.tokenIds},
                                           {"timestampPositions", slotted.timestampPositions}};
    std::printf("%s\n", object.dump().c_str());
  } else {
    printWords(slotted);
  }
  return 0;
}

const qwen3_asr_tool::Registration registration{
    "slots", kUsage, "print the words of a transcript with their tokens and alignment slots", kHelp,
    runSlots};

}  // namespace
