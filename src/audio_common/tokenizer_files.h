// Readers of the three tokenizer files of a model directory: vocab.json,
// tokenizer_config.json and merges.txt. They check the files strictly and return
// plain data; storing it is the tokenizer's job. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_common/bulk_arena.h"

namespace audio_common {

// Larger tokenizer files are refused rather than read (real ones are a few MB).
inline constexpr uintmax_t kMaxTokenizerFileBytes = 64u << 20;

// JSON nested deeper than this is refused (the files are flat objects).
inline constexpr int kMaxJsonDepth = 64;

// Vocabulary ids must fit the model's 32-bit token ids: 0..kMaxTokenId.
inline constexpr int64_t kMaxTokenId = 2147483647;

// The whole content of the file at `path`. Throws input_files::NotRegularFileError at once
// when it is a FIFO, device or directory, std::system_error when it cannot be opened or
// read, and audio_common::Error when it is larger than kMaxTokenizerFileBytes; every
// message names the file.
std::string readTokenizerFile(const std::filesystem::path& path);

// `text` as a JSON string literal, for messages; invalid UTF-8 shows as U+FFFD.
std::string quotedJson(std::string_view text);

// The (token, id) entries of a vocabulary, in file order; the vector and the token
// texts are allocated in `arena` and live as long as it does. Throws JsonError when `json`
// does not parse (`path` names the file in the message) and
// TokenizerError::invalidFormat("Expected {token: id} dictionary") when it is not an
// object whose every value is an integer in the int64 range.
ArenaVector<std::pair<std::string_view, int64_t>> parseVocabulary(std::string_view json,
                                                                   const std::string& path, BulkArena& arena);

// Checks the entries of the vocabulary at `path`: there is at least one, every id is in
// 0..kMaxTokenId, and no id belongs to two different tokens. Throws TokenizerError
// naming the file and the token or id at fault otherwise.
void checkVocabulary(std::span<const std::pair<std::string_view, int64_t>> entries,
                     const std::string& path);

// The entries of the "added_tokens_decoder" object of a tokenizer config.
struct AddedTokens {
  std::vector<std::pair<int64_t, std::string>> tokens;  // (id, content), in file order
  std::vector<std::string> skippedKeys;                 // keys of the entries left out
};

// The added tokens of a tokenizer config. Entries whose key is not a decimal int64
// (optional sign, digits only) or whose value has no string "content" are left out and
// their keys listed. Returns nullopt when the top level is not an object or has no
// "added_tokens_decoder" object of objects. Throws JsonError when `json` does not parse.
std::optional<AddedTokens> parseAddedTokens(std::string_view json, const std::string& path);

// One merge rule: the two symbols and the rule's rank.
struct MergeRule {
  std::string_view left;
  std::string_view right;
  int64_t rank;
};

// The merge rules of merges.txt text, in file order, in a vector allocated in `arena`
// (the heap when null); the symbols are views into `text`. Lines are cut at
// LF, VT, FF, CR, NEL, LS and PS (so CR LF leaves an empty line between) and numbered
// from 0; a rule's rank is its line number. A first line that begins with "#version" is
// the header; empty lines and lines without exactly one space are skipped. Throws
// audio_common::Error when `text` is not valid UTF-8.
ArenaVector<MergeRule> parseMerges(std::string_view text, const std::string& path, BulkArena* arena = nullptr);

}  // namespace audio_common
