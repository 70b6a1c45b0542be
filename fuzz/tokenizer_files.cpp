// Any bytes as the tokenizer's three files: the input is cut at the first two NUL
// bytes into vocab.json, tokenizer_config.json and merges.txt. Each parser returns or
// throws audio_common::Error, never crashes.
#include "audio_common/tokenizer_files.h"

#include <cstdint>
#include <string_view>

#include "audio_common/bulk_arena.h"
#include "audio_common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t cut = i < 2 ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  audio_common::BulkArena arena;
  try {
    audio_common::parseVocabulary(parts[0], "vocab.json", arena);
  } catch (const audio_common::Error&) {
  }
  try {
    audio_common::parseAddedTokens(parts[1], "tokenizer_config.json");
  } catch (const audio_common::Error&) {
  }
  try {
    audio_common::parseMerges(parts[2], "merges.txt", &arena);
  } catch (const audio_common::Error&) {
  }
  return 0;
}
